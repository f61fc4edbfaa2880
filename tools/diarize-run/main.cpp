// Diarizes an audio file in any format the platform reads and prints one JSON object:
//
//   diarize-run [--online | --offline | --sortformer PRESET] [--models FOLDER] [--debug] AUDIO
//
// --online (the default) runs the chunked diarizer with its speaker database. --models FOLDER
// loads "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc" from FOLDER instead of the
// model store; --debug adds the speaker database and the stage timings.
// Output: {"segments": [{"speakerId", "startTimeSeconds", "endTimeSeconds", "qualityScore"}...],
//          "speakerDatabase": {...}, "timings": {...}} (the last two with --debug).
// Bad arguments exit with status 2; a failure to read the audio, load the models or diarize
// exits with status 1 and the error on standard error.

#include "Sonaric/Audio/AudioConverter.hpp"
#include "Sonaric/Diarizer/DiarizerManager.hpp"
#include "Sonaric/Diarizer/DiarizerModels.hpp"
#include "Sonaric/ModelStore/ModelNames.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

namespace {

int usage() {
    std::cerr << "usage: diarize-run [--online | --offline | --sortformer PRESET] [--models FOLDER] [--debug] AUDIO\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = "online";
    std::optional<std::filesystem::path> modelsFolder;
    std::optional<std::string> audio;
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
        } else if (argument == "--debug") {
            debug = true;
        } else if (argument.rfind("--", 0) == 0 || audio) {
            return usage();
        } else {
            audio = argument;
        }
    }
    if (!audio) return usage();
    if (mode != "online") {
        std::cerr << "diarize-run: --" << mode << " is not available in this build; use --online\n";
        return 2;
    }

    try {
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
