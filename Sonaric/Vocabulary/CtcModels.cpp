#include "Sonaric/Vocabulary/CtcModels.hpp"

#include "Platform/Foundation/FileLocations.hpp"
#include "Platform/Foundation/JsonReading.hpp"
#include "Sonaric/ASR/AsrModelsError.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Diagnostics/SystemInfoReporter.hpp"
#include "Sonaric/ModelStore/DownloadUtils.hpp"
#include "Sonaric/ModelStore/Repo.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <fstream>

namespace sonaric {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("CtcModels");
    return instance;
}

coreml::MLModelConfiguration makeConfiguration() {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

std::optional<int> decimalKey(const std::string& key) {
    std::size_t at = (!key.empty() && (key[0] == '+' || key[0] == '-')) ? 1 : 0;
    if (at >= key.size()) return std::nullopt;
    for (std::size_t i = at; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return std::nullopt;
    }
    int value = 0;
    const char* begin = key.data() + (key[0] == '+' ? 1 : 0);
    const auto [end, error] = std::from_chars(begin, key.data() + key.size(), value);
    if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return value;
}

std::shared_ptr<coreml::MLModel> loadModel(const std::filesystem::path& folder, const std::string& name,
                                           const coreml::MLModelConfiguration& configuration) {
    const auto file = folder / (name + ".mlmodelc");
    if (!std::filesystem::exists(file)) throw AsrModelsError::modelNotFound(name, file);
    try {
        auto model = coreml::MLModel::load(file, configuration);
        logger().info("Loaded " + name + " directly from: " + file.string());
        return model;
    } catch (const std::exception&) {
        logger().info("Direct load failed, attempting compilation...");
    }
    const auto compiled = coreml::MLModel::compileModel(file);
    // The compiler's private temporary folder goes as soon as the model is loaded from it (or
    // fails to load): the loaded model keeps what it needs.
    const auto removeCompiled = [&compiled] {
        std::error_code ignored;
        std::filesystem::remove_all(compiled, ignored);
        std::filesystem::remove(compiled.parent_path(), ignored);
    };
    try {
        auto model = coreml::MLModel::load(compiled, configuration);
        removeCompiled();
        return model;
    } catch (...) {
        removeCompiled();
        throw;
    }
}

std::string computeUnitsName(coreml::MLComputeUnits units) {
    switch (units) {
        case coreml::MLComputeUnits::cpuOnly: return "cpuOnly";
        case coreml::MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case coreml::MLComputeUnits::all: return "all";
        case coreml::MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

Repo repoOf(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b;
}

/// One model-store call, and when it fails one more after deleting the cached repository.
DownloadUtils::Models loadWithRetry(CtcModelVariant variant, const std::vector<std::string>& names,
                                    const std::filesystem::path& parent, coreml::MLComputeUnits units) {
    SystemInfoReporter::shared().logOnce(DownloadUtils::logger());
    try {
        return DownloadUtils::loadModels(repoOf(variant), names, parent, units);
    } catch (const std::exception& e) {
        logger().warning(std::string("First load failed: ") + e.what());
        logger().info("Deleting cache and re-downloading\u2026");
        std::error_code ignored;
        std::filesystem::remove_all(parent / sonaric::folderName(repoOf(variant)), ignored);
    }
    return DownloadUtils::loadModels(repoOf(variant), names, parent, units);
}

}  // namespace

std::string rawValue(CtcModelVariant variant) { return variant == CtcModelVariant::ctc110m ? "ctc110m" : "ctc06b"; }

std::optional<CtcModelVariant> ctcModelVariant(const std::string& raw) {
    if (raw == "ctc110m") return CtcModelVariant::ctc110m;
    if (raw == "ctc06b") return CtcModelVariant::ctc06b;
    return std::nullopt;
}

std::string displayName(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

std::string folderName(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? "parakeet-ctc-110m-coreml" : "parakeet-ctc-0.6b-coreml";
}

std::filesystem::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return foundation::FileLocations::applicationSupport() / "Sonaric" / "Models" / folderName(variant);
}

bool CtcModels::modelsExist(const std::filesystem::path& folder) {
    return std::filesystem::exists(folder / "MelSpectrogram.mlmodelc") && std::filesystem::exists(folder / "AudioEncoder.mlmodelc") &&
           std::filesystem::exists(folder / "vocab.json");
}

std::map<int, std::string> CtcModels::loadVocabulary(const std::filesystem::path& folder) {
    const auto file = folder / "vocab.json";
    if (!std::filesystem::exists(file)) throw AsrModelsError::modelNotFound("vocab.json", file);
    const auto document = foundation::JsonReading::readFile(file);
    std::map<int, std::string> vocabulary;
    if (!document.is_object()) return vocabulary;
    for (const auto& [key, value] : document.items()) {
        if (!value.is_string()) return {};
    }
    for (const auto& [key, value] : document.items()) {
        if (const auto id = decimalKey(key)) vocabulary[*id] = value.get<std::string>();
    }
    logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
    return vocabulary;
}

std::filesystem::path CtcModels::download(const std::optional<std::filesystem::path>& target, CtcModelVariant variant,
                                          bool force) {
    const auto folder = target.value_or(defaultCacheDirectory(variant));
    logger().info("Preparing CTC models (" + displayName(variant) + ") at: " + folder.string());
    if (force) {
        if (std::filesystem::exists(folder)) std::filesystem::remove_all(folder);
    } else if (modelsExist(folder)) {
        logger().info("CTC models already present at: " + folder.string());
        return folder;
    }
    for (const char* name : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}) {
        loadWithRetry(variant, {name}, folder.parent_path(), coreml::MLComputeUnits::cpuAndNeuralEngine);
    }
    logger().info("Successfully downloaded CTC models (" + displayName(variant) + ")");
    return folder;
}

CtcModels CtcModels::load(const std::filesystem::path& folder, CtcModelVariant variant) {
    logger().info("Loading CTC models (" + displayName(variant) + ") from: " + folder.string());
    CtcModels models;
    models.configuration = makeConfiguration();
    models.variant = variant;
    auto loaded = loadWithRetry(variant, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}, folder.parent_path(),
                                models.configuration.computeUnits);
    models.melSpectrogram = loaded["MelSpectrogram.mlmodelc"];
    models.encoder = loaded["AudioEncoder.mlmodelc"];
    if (!models.melSpectrogram || !models.encoder) {
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    }
    models.vocabulary = loadVocabulary(folder);
    models.directory = folder;
    logger().info("Successfully loaded CTC models (" + displayName(variant) + ") and vocabulary");
    return models;
}

CtcModels CtcModels::downloadAndLoad(const std::optional<std::filesystem::path>& target, CtcModelVariant variant) {
    return load(download(target, variant, false), variant);
}

CtcModels CtcModels::loadDirect(const std::filesystem::path& folder, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + folder.string());
    CtcModels models;
    models.configuration = makeConfiguration();
    models.variant = variant;
    models.melSpectrogram = loadModel(folder, "MelSpectrogram", models.configuration);
    models.encoder = loadModel(folder, "AudioEncoder", models.configuration);
    logger().info("CTC models loaded with computeUnits: " + computeUnitsName(models.configuration.computeUnits));
    models.vocabulary = loadVocabulary(folder);
    models.directory = folder;
    logger().info("Successfully loaded CTC models directly (" + std::to_string(models.vocabulary.size()) + " vocab tokens)");
    return models;
}

}  // namespace sonaric
