// tts-run [--repo DIR] (--text TEXT | --text-file FILE) --output OUT.wav
//         [--voice NAME | --voice-file FILE] [--seed N] [--temperature T] [--no-deess]
// tts-run [--repo DIR] --clone AUDIO --voice-out FILE
//
// Speaks a text at 24 kHz into a WAV file, or clones a voice from 1 to 30 s of speech into a voice
// file. Without --repo the synthesis models come from the cache folder (downloaded when missing).
// Prints one JSON object: for speech the output, frame count, duration, end-of-speech step and
// seconds taken; for cloning the voice file and its frame count. Errors go to standard error with
// exit status 1 (2 for a bad command line).
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Sonaric/TTS/PocketTtsConstants.hpp"
#include "Sonaric/TTS/PocketTtsModelStore.hpp"
#include "Sonaric/TTS/PocketTtsResourceDownloader.hpp"
#include "Sonaric/TTS/PocketTtsSynthesizer.hpp"
#include "Sonaric/TTS/PocketTtsVoiceCloner.hpp"

namespace {

int usage() {
    std::cerr << "usage: tts-run [--repo DIR] (--text TEXT | --text-file FILE) --output OUT.wav [--voice NAME | --voice-file FILE]\n"
                 "               [--seed N] [--temperature T] [--no-deess]\n"
                 "       tts-run [--repo DIR] --clone AUDIO --voice-out FILE\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> repo, text, textFile, output, voice, voiceFile, clone, voiceOut;
    std::optional<std::uint64_t> seed;
    float temperature = sonaric::PocketTtsConstants::temperature;
    bool deEss = true;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--repo") repo = value();
            else if (arg == "--text") text = value();
            else if (arg == "--text-file") textFile = value();
            else if (arg == "--output") output = value();
            else if (arg == "--voice") voice = value();
            else if (arg == "--voice-file") voiceFile = value();
            else if (arg == "--seed") seed = std::stoull(value());
            else if (arg == "--temperature") temperature = std::stof(value());
            else if (arg == "--no-deess") deEss = false;
            else if (arg == "--clone") clone = value();
            else if (arg == "--voice-out") voiceOut = value();
            else throw std::invalid_argument("unknown option " + arg);
        }
    } catch (const std::exception& e) {
        std::cerr << "tts-run: " << e.what() << "\n";
        return usage();
    }
    const bool speaking = (text || textFile) && output && !(text && textFile) && !(voice && voiceFile) && !clone;
    const bool cloning = clone && voiceOut && !text && !textFile && !output;
    if (speaking == cloning) return usage();

    sonaric::PocketTtsModelStore::Sources sources{&sonaric::PocketTtsResourceDownloader::ensureModels,
                                                  &sonaric::PocketTtsResourceDownloader::ensureMimiEncoder};
    if (repo) {
        const std::filesystem::path folder = *repo;
        sources = {[folder] { return folder; }, [folder] { return folder / "mimi_encoder.mlmodelc"; }};
    }
    const auto store = std::make_shared<sonaric::PocketTtsModelStore>(sources);
    try {
        const auto start = std::chrono::steady_clock::now();
        if (cloning) {
            store->loadMimiEncoderIfNeeded();
            const auto cloned = store->cloneVoice(std::filesystem::path(*clone));
            sonaric::PocketTtsVoiceCloner::saveVoice(cloned, *voiceOut);
            std::cout << nlohmann::json{{"voiceFile", *voiceOut}, {"frames", cloned.promptLength}}.dump() << "\n";
            return 0;
        }
        if (textFile) {
            std::ifstream file(*textFile);
            if (!file) throw std::runtime_error("cannot read " + *textFile);
            text = std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        }
        store->loadIfNeeded();
        sonaric::PocketTtsSynthesizer::SynthesisResult result;
        sonaric::PocketTtsSynthesizer::withModelStore(store, [&] {
            result = voiceFile ? sonaric::PocketTtsSynthesizer::synthesize(*text, sonaric::PocketTtsVoiceCloner::loadVoice(*voiceFile),
                                                                           temperature, seed, deEss)
                               : sonaric::PocketTtsSynthesizer::synthesize(*text, voice.value_or(sonaric::PocketTtsConstants::defaultVoice),
                                                                           temperature, seed, deEss);
        });
        std::ofstream out(*output, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(result.audio.data()), static_cast<std::streamsize>(result.audio.size()));
        out.close();
        if (!out) throw std::runtime_error("cannot write " + *output);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        nlohmann::json report{{"output", *output},
                              {"frames", result.frameCount},
                              {"durationSeconds", static_cast<double>(result.samples.size()) / sonaric::PocketTtsConstants::audioSampleRate},
                              {"eosStep", result.eosStep ? nlohmann::json(*result.eosStep) : nlohmann::json(nullptr)},
                              {"seconds", seconds}};
        std::cout << report.dump() << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tts-run: " << e.what() << "\n";
        return 1;
    }
}
