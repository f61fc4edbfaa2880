// Diarizes an audio file in any format the platform reads and prints one JSON object:
//
//   diarize-run [--online | --offline | --sortformer PRESET] [--models FOLDER] [--debug]
//               [--num-speakers N | --min-speakers N --max-speakers N] [--export FILE] AUDIO
//
// --online (the default) runs the chunked diarizer with its speaker database. --models FOLDER
// loads "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc" from FOLDER instead of the
// model store; --debug adds the speaker database and the stage timings.
// --offline diarizes the whole recording at once; --models FOLDER then holds "Segmentation.mlmodelc",
// "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc" and "plda-parameters.json". The
// speaker-count options bound the number of speakers, --export writes every embedding as JSON,
// and a progress bar goes to standard error. Its output always holds the speaker database and
// the timings.
// Output: {"segments": [{"speakerId", "startTimeSeconds", "endTimeSeconds", "qualityScore"}...],
//          "speakerDatabase": {...}, "timings": {...}} (the last two with --debug).
// Bad arguments exit with status 2; a failure to read the audio, load the models or diarize
// exits with status 1 and the error on standard error.

#include "Sonaric/Audio/AudioConverter.hpp"
#include "Sonaric/Diarizer/DiarizerManager.hpp"
#include "Sonaric/Diarizer/DiarizerModels.hpp"
#include "Sonaric/ModelStore/ModelNames.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizerManager.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

namespace {

int usage() {
    std::cerr << "usage: diarize-run [--online | --offline | --sortformer PRESET] [--models FOLDER] [--debug]\n"
                 "                   [--num-speakers N | --min-speakers N --max-speakers N] [--export FILE] AUDIO\n";
    return 2;
}

std::optional<int64_t> count(const char* text) {
    int64_t value = 0;
    const std::string_view view(text);
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size() || value < 1) return std::nullopt;
    return value;
}

sonaric::OfflineDiarizerModels offlineModels(const std::filesystem::path& folder) {
    namespace names = sonaric::ModelNames::OfflineDiarizer;
    sonaric::OfflineDiarizerModels models;
    models.segmentationModel = coreml::MLModel::load(folder / names::segmentationFile);
    models.fbankModel = coreml::MLModel::load(folder / names::fbankFile);
    models.embeddingModel = coreml::MLModel::load(folder / names::embeddingFile);
    models.pldaRhoModel = coreml::MLModel::load(folder / names::pldaRhoFile);
    models.pldaPsi = sonaric::OfflineDiarizerModels::readPldaPsi(folder);
    return models;
}

void showProgress(int64_t done, int64_t total) {
    constexpr int width = 40;
    const int filled = total > 0 ? static_cast<int>(width * done / total) : width;
    std::cerr << "\r[" << std::string(static_cast<size_t>(filled), '#') << std::string(static_cast<size_t>(width - filled), ' ')
              << "] " << done << "/" << total << " windows" << (done >= total ? "\n" : "") << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = "online";
    std::optional<std::filesystem::path> modelsFolder;
    std::optional<std::string> audio;
    std::optional<std::string> exportPath;
    std::optional<int64_t> numSpeakers, minSpeakers, maxSpeakers;
    bool debug = false;
    for (int k = 1; k < argc; ++k) {
        const std::string argument = argv[k];
        if (argument == "--online" || argument == "--offline") {
            mode = argument.substr(2);
        } else if (argument == "--sortformer") {
            if (++k >= argc) return usage();
            mode = "sortformer";
        } else if (argument == "--models") {
            if (++k >= argc) return usage();
            modelsFolder = argv[k];
        } else if (argument == "--export") {
            if (++k >= argc) return usage();
            exportPath = argv[k];
        } else if (argument == "--num-speakers" || argument == "--min-speakers" || argument == "--max-speakers") {
            if (++k >= argc) return usage();
            const auto value = count(argv[k]);
            if (!value) return usage();
            (argument == "--num-speakers" ? numSpeakers : argument == "--min-speakers" ? minSpeakers : maxSpeakers) = value;
        } else if (argument == "--debug") {
            debug = true;
        } else if (argument.rfind("--", 0) == 0 || audio) {
            return usage();
        } else {
            audio = argument;
        }
    }
    if (!audio) return usage();
    const bool offlineOnly = exportPath || numSpeakers || minSpeakers || maxSpeakers;
    if (mode == "sortformer" || (mode == "online" && offlineOnly)) {
        std::cerr << "diarize-run: " << (mode == "sortformer" ? "--sortformer is not available in this build"
                                                               : "speaker counts and --export need --offline")
                  << "\n";
        return 2;
    }
    if (numSpeakers && (minSpeakers || maxSpeakers)) return usage();

    try {
        if (mode == "offline") {
            auto config = sonaric::OfflineDiarizerConfig::defaultConfig();
            if (numSpeakers) config = config.withSpeakers(*numSpeakers);
            if (minSpeakers || maxSpeakers) config = config.withSpeakers(minSpeakers, maxSpeakers);
            config.export_.embeddingsPath = exportPath;
            sonaric::OfflineDiarizerManager manager(config);
            if (modelsFolder) {
                manager.initialize(offlineModels(*modelsFolder));
            } else {
                manager.prepareModels();
            }
            manager.setProgressHandler(showProgress);
            const nlohmann::ordered_json json = manager.processFile(std::filesystem::path(*audio));
            std::cout << json.dump(2) << "\n";
            return 0;
        }
        const std::vector<float> samples = sonaric::AudioConverter().resampleAudioFile(std::filesystem::path(*audio));
        const sonaric::DiarizerModels models =
            modelsFolder ? sonaric::DiarizerModels::load(*modelsFolder / sonaric::ModelNames::Diarizer::segmentationFile,
                                                         *modelsFolder / sonaric::ModelNames::Diarizer::embeddingFile)
                         : sonaric::DiarizerModels::downloadIfNeeded();
        sonaric::DiarizerConfig config;
        config.debugMode = debug;
        sonaric::DiarizerManager manager(config);
        manager.initialize(models);
        const nlohmann::ordered_json json = manager.diarize(samples);
        std::cout << json.dump(2) << "\n";
    } catch (const std::exception& e) {
        std::cerr << "diarize-run: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
