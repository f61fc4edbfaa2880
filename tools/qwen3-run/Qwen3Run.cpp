// qwen3-run MODEL_FOLDER AUDIO [--language L] [--max-new-tokens N]
//
// Transcribes AUDIO (any format the audio converter reads, resampled to 16 kHz mono) with the
// Qwen3 models of MODEL_FOLDER (the encoder, the stateful decoder, qwen3_asr_embeddings.bin and
// vocab.json; a model held only as a .mlpackage is compiled beside it on first use) and prints
// one JSON object:
//   "text"          the transcript;
//   "tokenIds"      the generated token ids (before the transcript marker is cut off);
//   "promptLength"  ids in the prompt;
//   "timings"       seconds: "load", "audio" (encoder), "embed", "generate", "total";
//   "audioSeconds"  the audio's duration.
// --language takes a code or an English name (en, English, yue, ...); without it the model
// picks the language. --max-new-tokens caps generation (default 512).

#include "Sonaric/Audio/AudioConverter.hpp"
#include "Sonaric/Qwen3/Qwen3AsrManager.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

int usage() {
    std::cerr << "usage: qwen3-run MODEL_FOLDER AUDIO [--language L] [--max-new-tokens N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::filesystem::path modelFolder = argv[1];
    const std::filesystem::path audioPath = argv[2];
    std::optional<std::string> language;
    std::int64_t maxNewTokens = sonaric::Qwen3AsrConfig::maxCacheLength;
    for (int k = 3; k < argc; ++k) {
        const std::string option = argv[k];
        if (k + 1 >= argc) return usage();
        const char* value = argv[++k];
        if (option == "--language") {
            language = value;
        } else if (option == "--max-new-tokens") {
            char* end = nullptr;
            maxNewTokens = std::strtoll(value, &end, 10);
            if (end == value || *end != '\0') {
                std::cerr << "qwen3-run: --max-new-tokens needs a whole number, got '" << value << "'\n";
                return 2;
            }
        } else {
            return usage();
        }
    }
    try {
        const auto loadStart = std::chrono::steady_clock::now();
        sonaric::Qwen3AsrManager manager;
        manager.loadModels(modelFolder, coreml::MLComputeUnits::cpuOnly);
        const double loadSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();

        const std::vector<float> samples = sonaric::AudioConverter().resampleAudioFile(audioPath);
        const auto result = manager.transcribeDetailed(samples, language, maxNewTokens);

        nlohmann::json out;
        out["text"] = result.text;
        out["tokenIds"] = result.tokenIds;
        out["promptLength"] = result.promptLength;
        out["timings"] = {{"load", loadSeconds},
                          {"audio", result.audioSeconds},
                          {"embed", result.embedSeconds},
                          {"generate", result.generateSeconds},
                          {"total", result.totalSeconds}};
        out["audioSeconds"] = static_cast<double>(samples.size()) / sonaric::Qwen3AsrConfig::sampleRate;
        std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "qwen3-run: " << error.what() << "\n";
        return 1;
    }
}
