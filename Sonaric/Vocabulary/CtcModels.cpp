#include "Sonaric/Vocabulary/CtcModels.hpp"

#include "Platform/Foundation/FileLocations.hpp"
#include "Sonaric/ASR/AsrModelsError.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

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
    return coreml::MLModel::load(coreml::MLModel::compileModel(file), configuration);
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
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + file.string());
    const auto document = nlohmann::json::parse(in);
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

CtcModels CtcModels::loadDirect(const std::filesystem::path& folder, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + folder.string());
    CtcModels models;
    models.configuration = makeConfiguration();
    models.variant = variant;
    models.melSpectrogram = loadModel(folder, "MelSpectrogram", models.configuration);
    models.encoder = loadModel(folder, "AudioEncoder", models.configuration);
    logger().info("CTC models loaded with computeUnits: " + computeUnitsName(models.configuration.computeUnits));
    models.vocabulary = loadVocabulary(folder);
    logger().info("Successfully loaded CTC models directly (" + std::to_string(models.vocabulary.size()) + " vocab tokens)");
    return models;
}

}  // namespace sonaric
