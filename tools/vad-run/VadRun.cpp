// vad-run MODEL AUDIO [options]
//
// Runs the voice-activity detector with MODEL (a compiled "silero-vad-unified-256ms-v6.0.0.mlmodelc"
// folder) over AUDIO (any format the audio converter reads) and prints one JSON object:
//   "probabilities"  the speech probability of every 256 ms chunk, in order;
//   "segments"       the speech regions ({"startTime", "endTime"} in seconds), with the default
//                    segmentation settings unless the options below change them;
//   "events"         the speech starts and ends ({"kind", "sampleIndex"}) found by feeding the
//                    audio chunk by chunk with the default settings.
//
// Segmentation options (seconds unless noted):
//   --min-speech S  --min-silence S  --max-speech S (inf: never split)  --padding S
//   --split-threshold P  --negative-threshold P  --negative-offset P  --min-silence-at-max S
//   --split-at-most-recent (instead of the longest silence when none is quiet enough)

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/VAD/VadManager.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

int usage() {
    std::cerr << "usage: vad-run MODEL AUDIO [--min-speech S] [--min-silence S] [--max-speech S] [--padding S]\n"
                 "               [--split-threshold P] [--negative-threshold P] [--negative-offset P]\n"
                 "               [--min-silence-at-max S] [--split-at-most-recent]\n";
    return 2;
}

double number(const std::string& option, const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0') throw std::invalid_argument(option + " needs a number, got '" + text + "'");
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string modelPath = argv[1];
    const std::string audioPath = argv[2];
    try {
        sonaric::VadSegmentationConfig config;
        for (int k = 3; k < argc; ++k) {
            const std::string option = argv[k];
            if (option == "--split-at-most-recent") {
                config.useMaxPossibleSilenceAtMaxSpeech = false;
                continue;
            }
            if (k + 1 >= argc) return usage();
            const double value = number(option, argv[++k]);
            if (option == "--min-speech") config.minSpeechDuration = value;
            else if (option == "--min-silence") config.minSilenceDuration = value;
            else if (option == "--max-speech") config.maxSpeechDuration = value;
            else if (option == "--padding") config.speechPadding = value;
            else if (option == "--split-threshold") config.silenceThresholdForSplit = static_cast<float>(value);
            else if (option == "--negative-threshold") config.negativeThreshold = static_cast<float>(value);
            else if (option == "--negative-offset") config.negativeThresholdOffset = static_cast<float>(value);
            else if (option == "--min-silence-at-max") config.minSilenceAtMaxSpeech = value;
            else return usage();
        }
        config.validate();

        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        sonaric::VadManager manager(sonaric::VadConfig::defaults(), coreml::MLModel::load(modelPath, configuration));

        const std::vector<float> samples = sonaric::AudioConverter().resampleAudioFile(std::filesystem::path(audioPath));
        const auto results = manager.process(samples);

        nlohmann::json out;
        out["probabilities"] = nlohmann::json::array();
        for (const auto& result : results) out["probabilities"].push_back(result.probability);
        out["segments"] = nlohmann::json::array();
        for (const auto& segment : manager.segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config)) {
            out["segments"].push_back({{"startTime", segment.startTime}, {"endTime", segment.endTime}});
        }
        out["events"] = nlohmann::json::array();
        auto state = manager.makeStreamState();
        for (std::size_t offset = 0; offset < samples.size(); offset += sonaric::VadManager::chunkSize) {
            const auto length = std::min<std::size_t>(sonaric::VadManager::chunkSize, samples.size() - offset);
            const auto step = manager.processStreamingChunk(std::span<const float>(samples).subspan(offset, length), state,
                                                            sonaric::VadSegmentationConfig::defaults(), false, 0);
            if (step.event) {
                out["events"].push_back({{"kind", step.event->isStart() ? "speechStart" : "speechEnd"},
                                         {"sampleIndex", step.event->sampleIndex}});
            }
            state = step.state;
        }
        std::cout << out.dump() << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "vad-run: " << error.what() << "\n";
        return 1;
    }
}
