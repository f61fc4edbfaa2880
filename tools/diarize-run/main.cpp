// Diarizes an audio file in any format the platform reads and prints one JSON object:
//
//   diarize-run [--online | --offline | --sortformer [--preset NAME] [--stream SECONDS]]
//               [--models FOLDER] [--debug]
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
//          "speakerDatabase": {...}, "timings": {...} (these two with --debug), "speakers": [...]},
// "speakers" being the database after the run: each speaker's stored record ({"id", "name",
// "currentEmbedding", "duration", "createdAt", "updatedAt", "updateCount", "rawEmbeddings",
// "isPermanent"}), in the order of their ids as text.
// --sortformer runs the streaming Sortformer diarizer (four speaker slots) with the preset NAME
// ("default", "nvidiaLowLatency" or "nvidiaHighLatency"; default "default"). With --stream the
// recording is fed in pieces of SECONDS as if it arrived live, otherwise it is diarized whole.
// --models FOLDER holds the preset's "<model>.mlpackage" (compiled here) or "<model>.mlmodelc";
// without it the model store provides the model. Progress goes to standard error as one JSON
// object per line ({"progress": {...}}); the result is {"preset", "mode", "frames",
// "durationSeconds", "segments": [{"speakerIndex", "speakerLabel", "startFrame", "endFrame",
// "startTimeSeconds", "endTimeSeconds"}...]}, segments in time order.
// Bad arguments exit with status 2; a failure to read the audio, load the models or diarize
// exits with status 1 and the error on standard error.

#include "Sonaric/Audio/AudioConverter.hpp"
#include "Sonaric/Diarizer/DiarizerManager.hpp"
#include "Sonaric/Diarizer/DiarizerModels.hpp"
#include "Sonaric/Diarizer/SortformerDiarizer.hpp"
#include "Sonaric/ModelStore/ModelNames.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizerManager.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

namespace {

int usage() {
    std::cerr << "usage: diarize-run [--online | --offline | --sortformer [--preset NAME] [--stream SECONDS]]\n"
                 "                   [--models FOLDER] [--debug]\n"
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

std::optional<sonaric::SortformerConfig> sortformerPreset(const std::string& name) {
    if (name == "default") return sonaric::SortformerConfig::defaults();
    if (name == "nvidiaLowLatency") return sonaric::SortformerConfig::nvidiaLowLatency();
    if (name == "nvidiaHighLatency") return sonaric::SortformerConfig::nvidiaHighLatency();
    return std::nullopt;
}

void printProgress(const nlohmann::ordered_json& progress) {
    std::cerr << nlohmann::ordered_json{{"progress", progress}}.dump() << "\n" << std::flush;
}

nlohmann::ordered_json runSortformer(const std::string& presetName, const sonaric::SortformerConfig& preset,
                                     std::optional<double> pieceSeconds,
                                     const std::optional<std::filesystem::path>& modelsFolder,
                                     const std::vector<float>& samples) {
    // Standard output carries the JSON alone, so the diarizer's debug line stays off.
    const auto config = preset;
    sonaric::SortformerDiarizer diarizer(config);
    if (modelsFolder) {
        const std::string name = *sonaric::ModelNames::Sortformer::modelFile(preset);
        const std::string stem = name.substr(0, name.size() - std::string(".mlmodelc").size());
        const auto package = *modelsFolder / (stem + ".mlpackage");
        if (std::filesystem::exists(package)) {
            diarizer.initialize(package);
        } else {
            diarizer.initialize(sonaric::SortformerModels(config, coreml::MLModel::load(*modelsFolder / name), 0.0));
        }
    } else {
        diarizer.initialize(sonaric::SortformerModels::downloadAndLoad(config));
    }
    const auto total = static_cast<std::int64_t>(samples.size());
    sonaric::SortformerTimeline timeline;
    if (pieceSeconds) {
        const auto piece = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(*pieceSeconds * 16000)));
        for (std::size_t at = 0; at < samples.size(); at += piece) {
            const auto n = std::min(piece, samples.size() - at);
            const auto result = diarizer.processSamples(std::span(samples).subspan(at, n));
            printProgress({{"processedSamples", static_cast<std::int64_t>(at + n)},
                           {"totalSamples", total},
                           {"confirmedFrames", diarizer.numFramesProcessed()},
                           {"newFrames", result ? result->frameCount : 0}});
        }
        timeline = diarizer.timeline();
        // The stream has ended: its look-ahead frames are final.
        timeline.finalize();
    } else {
        timeline = diarizer.processComplete(samples, [&](std::int64_t done, std::int64_t all, int windows) {
            printProgress({{"processedSamples", done}, {"totalSamples", all}, {"windows", windows}});
        });
    }
    std::vector<sonaric::SortformerSegment> segments;
    for (const auto& list : timeline.segments()) segments.insert(segments.end(), list.begin(), list.end());
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
        return a.startFrame != b.startFrame ? a.startFrame < b.startFrame : a.speakerIndex < b.speakerIndex;
    });
    nlohmann::ordered_json json;
    json["preset"] = presetName;
    json["mode"] = pieceSeconds ? "stream" : "whole";
    json["frames"] = timeline.numFrames();
    json["durationSeconds"] = timeline.duration();
    json["segments"] = nlohmann::ordered_json::array();
    for (const auto& s : segments) {
        json["segments"].push_back({{"speakerIndex", s.speakerIndex},
                                    {"speakerLabel", s.speakerLabel()},
                                    {"startFrame", s.startFrame},
                                    {"endFrame", s.endFrame},
                                    {"startTimeSeconds", s.startTime()},
                                    {"endTimeSeconds", s.endTime()}});
    }
    return json;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = "online";
    std::optional<std::filesystem::path> modelsFolder;
    std::optional<std::string> audio;
    std::optional<std::string> exportPath;
    std::optional<int64_t> numSpeakers, minSpeakers, maxSpeakers;
    bool debug = false;
    std::string presetName = "default";
    std::optional<double> pieceSeconds;
    bool sortformerOptions = false;
    for (int k = 1; k < argc; ++k) {
        const std::string argument = argv[k];
        if (argument == "--online" || argument == "--offline") {
            mode = argument.substr(2);
        } else if (argument == "--sortformer") {
            mode = "sortformer";
        } else if (argument == "--preset") {
            if (++k >= argc) return usage();
            presetName = argv[k];
            sortformerOptions = true;
        } else if (argument == "--stream") {
            if (++k >= argc) return usage();
            char* end = nullptr;
            pieceSeconds = std::strtod(argv[k], &end);
            if (end == argv[k] || *end != '\0' || !std::isfinite(*pieceSeconds) || *pieceSeconds <= 0) return usage();
            sortformerOptions = true;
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
    if ((mode != "offline" && offlineOnly) || (mode != "sortformer" && sortformerOptions)) {
        std::cerr << "diarize-run: "
                  << (sortformerOptions && mode != "sortformer" ? "--preset and --stream need --sortformer"
                                                                 : "speaker counts and --export need --offline")
                  << "\n";
        return 2;
    }
    const auto preset = sortformerPreset(presetName);
    if (!preset) {
        std::cerr << "diarize-run: unknown preset \"" << presetName
                  << "\" (default, nvidiaLowLatency or nvidiaHighLatency)\n";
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
        if (mode == "sortformer") {
            std::cout << runSortformer(presetName, *preset, pieceSeconds, modelsFolder, samples).dump(2) << "\n";
            return 0;
        }
        const sonaric::DiarizerModels models =
            modelsFolder ? sonaric::DiarizerModels::load(*modelsFolder / sonaric::ModelNames::Diarizer::segmentationFile,
                                                         *modelsFolder / sonaric::ModelNames::Diarizer::embeddingFile)
                         : sonaric::DiarizerModels::downloadIfNeeded();
        sonaric::DiarizerConfig config;
        config.debugMode = debug;
        sonaric::DiarizerManager manager(config);
        manager.initialize(models);
        nlohmann::ordered_json json = manager.diarize(samples);
        // The database after the run, each speaker in its own stored form: a run can be checked
        // from outside down to the embeddings.
        json["speakers"] = nlohmann::ordered_json::array();
        for (const auto& [id, speaker] : manager.speakerManager().getAllSpeakers()) json["speakers"].push_back(speaker->toJson());
        std::cout << json.dump(2) << "\n";
    } catch (const std::exception& e) {
        std::cerr << "diarize-run: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
