#include "Sonaric/ASR/AsrModels.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/FileLocations.hpp"
#include "Platform/Foundation/JsonReading.hpp"
#include "Sonaric/ASR/AsrModelsError.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/ModelStore/DownloadUtils.hpp"
#include "Sonaric/ModelStore/ModelNames.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace sonaric {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("AsrModels");
    return instance;
}

bool vocabularyReadable(const fs::path& folder, AsrModelVersion version);

fs::path repositoryFolder(const fs::path& folder, AsrModelVersion version) {
    return folder.parent_path() / folderName(repo(version));
}

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

/// Base-10 parse of an optional sign and one or more ASCII digits within the 64-bit range.
std::optional<std::int64_t> parseTokenId(const std::string& key) {
    std::size_t position = 0;
    bool negative = false;
    if (position < key.size() && (key[position] == '+' || key[position] == '-')) negative = key[position++] == '-';
    if (position == key.size()) return std::nullopt;
    // Accumulate negatively so that the most negative value fits.
    std::int64_t value = 0;
    for (; position < key.size(); ++position) {
        const char c = key[position];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        value = -value;
    }
    return value;
}

struct ModelSpec {
    std::string fileName;
    coreml::MLComputeUnits computeUnits;
};

}  // namespace

const std::set<std::string>& AsrModels::requiredModelNames() {
    static const std::set<std::string> names = ModelNames::ASR::requiredModels();
    return names;
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return foundation::FileLocations::applicationSupport() / "Sonaric" / "Models" / folderName(repo(version));
}

fs::path AsrModels::defaultCacheDirectory() { return defaultCacheDirectory(AsrModelVersion::v3); }

coreml::MLModelConfiguration AsrModels::defaultConfiguration() {
    coreml::MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

coreml::MLModelConfiguration AsrModels::optimizedConfiguration(ANEOptimizer::ModelType, bool enableFP16) {
    coreml::MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
    configuration.computeUnits = std::getenv("CI") != nullptr ? coreml::MLComputeUnits::cpuOnly
                                                              : coreml::MLComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

coreml::MLPredictionOptions AsrModels::optimizedPredictionOptions() { return {}; }

std::optional<AsrModelVersion> AsrModels::inferVersion(const fs::path& folder) {
    const std::string path = lowercase(folder.string());
    if (path.find(lowercase(folderName(Repo::parakeetV2))) != std::string::npos) return AsrModelVersion::v2;
    if (path.find(lowercase(folderName(Repo::parakeet))) != std::string::npos) return AsrModelVersion::v3;
    return std::nullopt;
}

bool AsrModels::modelsExist(const fs::path& at, AsrModelVersion version) {
    const fs::path repository = repositoryFolder(at, version);
    std::error_code error;
    for (const auto& name : requiredModelNames()) {
        if (!fs::exists(repository / name, error)) return false;
    }
    return fs::exists(repository / ModelNames::ASR::vocabularyFile, error);
}

bool AsrModels::modelsExist(const fs::path& at) {
    return modelsExist(at, inferVersion(at).value_or(AsrModelVersion::v3));
}

fs::path AsrModels::download(const std::optional<fs::path>& to, bool force, AsrModelVersion version,
                             std::stop_token stop) {
    const fs::path folder = to.value_or(defaultCacheDirectory(version));
    logger().info("Downloading ASR models to: " + folder.string());
    const fs::path modelsRoot = folder.parent_path();
    if (force) {
        // Only the version's own repository folder is removed: the files live there, and a
        // caller's folder of another name (the models root, say) must not be deleted with it.
        const fs::path repository = repositoryFolder(folder, version);
        if (fs::exists(repository)) fs::remove_all(repository);
    } else if (modelsExist(folder, version) && vocabularyReadable(folder, version)) {
        logger().info("ASR models already present at: " + folder.string());
        return folder;
    }
    const coreml::MLComputeUnits units = defaultConfiguration().computeUnits;
    const std::vector<ModelSpec> specs{{ModelNames::ASR::preprocessorFile, coreml::MLComputeUnits::cpuOnly},
                                       {ModelNames::ASR::encoderFile, units},
                                       {ModelNames::ASR::decoderFile, units},
                                       {ModelNames::ASR::jointFile, units}};
    for (const auto& spec : specs) {
        DownloadUtils::loadModelsWithAutoRecovery(repo(version), {spec.fileName}, modelsRoot, spec.computeUnits,
                                                  std::nullopt, stop);
    }
    // The store checks the models it loaded; the vocabulary must have arrived as well, and be
    // readable, or every later load would fail while the download reported success. A damaged
    // one (of the right size, so the store keeps it) is fetched again, once.
    const fs::path repository = repositoryFolder(folder, version);
    if (fs::exists(repository / ModelNames::ASR::vocabularyFile) && !vocabularyReadable(folder, version) &&
        !DownloadUtils::isShipped(repository)) {
        logger().warning("Fetching " + std::string(ModelNames::ASR::vocabularyFile) + " again: it cannot be read");
        fs::remove(repository / ModelNames::ASR::vocabularyFile);
        DownloadUtils::downloadRepo(repo(version), modelsRoot, std::nullopt, stop);
    }
    if (!modelsExist(folder, version)) {
        throw AsrModelsError::downloadFailed(std::string(ModelNames::ASR::vocabularyFile) + " is missing after the download");
    }
    loadVocabulary(folder, version);  // throws when it is damaged still
    logger().info("Successfully downloaded ASR models");
    return folder;
}

AsrModels AsrModels::load(const fs::path& from, const std::optional<coreml::MLModelConfiguration>& configuration,
                          AsrModelVersion version, std::stop_token stop) {
    logger().info("Loading ASR models from: " + from.string());
    const coreml::MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    const fs::path modelsRoot = from.parent_path();
    std::map<std::string, std::shared_ptr<coreml::MLModel>> collected;
    for (const ModelSpec& spec : {ModelSpec{ModelNames::ASR::preprocessorFile, coreml::MLComputeUnits::cpuOnly},
                                  ModelSpec{ModelNames::ASR::encoderFile, config.computeUnits}}) {
        auto models = DownloadUtils::loadModelsWithAutoRecovery(repo(version), {spec.fileName}, modelsRoot,
                                                                spec.computeUnits, std::nullopt, stop);
        if (const auto found = models.find(spec.fileName); found != models.end() && found->second) {
            collected[spec.fileName] = found->second;
            logger().info("Loaded " + spec.fileName + " with compute units: " + coreml::toString(spec.computeUnits));
        }
    }
    if (!collected.count(ModelNames::ASR::preprocessorFile) || !collected.count(ModelNames::ASR::encoderFile)) {
        throw AsrModelsError::loadingFailed("Failed to load preprocessor or encoder model");
    }
    auto stageTwo = DownloadUtils::loadModelsWithAutoRecovery(
        repo(version), {ModelNames::ASR::decoderFile, ModelNames::ASR::jointFile}, modelsRoot, config.computeUnits,
        std::nullopt, stop);
    if (!stageTwo[ModelNames::ASR::decoderFile] || !stageTwo[ModelNames::ASR::jointFile]) {
        throw AsrModelsError::loadingFailed("Failed to load decoder or joint model");
    }
    AsrModels models;
    models.preprocessor = PredictionModel::wrap(collected[ModelNames::ASR::preprocessorFile]);
    models.encoder = PredictionModel::wrap(collected[ModelNames::ASR::encoderFile]);
    models.decoder = PredictionModel::wrap(stageTwo[ModelNames::ASR::decoderFile]);
    models.joint = PredictionModel::wrap(stageTwo[ModelNames::ASR::jointFile]);
    models.configuration = config;
    models.vocabulary = loadVocabulary(from, version);
    models.version = version;
    logger().info("Successfully loaded all ASR models with optimized compute units");
    return models;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& to,
                                     const std::optional<coreml::MLModelConfiguration>& configuration,
                                     AsrModelVersion version, std::stop_token stop) {
    const fs::path folder = download(to, false, version, stop);
    return load(folder, configuration, version, stop);
}

AsrModels AsrModels::loadFromCache(const std::optional<coreml::MLModelConfiguration>& configuration, AsrModelVersion version) {
    return load(defaultCacheDirectory(version), configuration, version);
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& from,
                                          const std::optional<coreml::MLModelConfiguration>& configuration) {
    return load(from.value_or(defaultCacheDirectory(AsrModelVersion::v3)), configuration, AsrModelVersion::v3);
}

AsrModels AsrModels::loadWithANEOptimization(const std::optional<fs::path>& from, bool) {
    const fs::path folder = from.value_or(defaultCacheDirectory(AsrModelVersion::v3));
    logger().info("Loading ASR models with ANE optimization from: " + folder.string());
    return load(folder, std::nullopt, AsrModelVersion::v3);
}

bool AsrModels::isModelValid(AsrModelVersion version) {
    const fs::path folder = defaultCacheDirectory(version);
    if (!modelsExist(folder, version)) {
        logger().info("Model validation failed: model files not found");
        return false;
    }
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    const fs::path repository = repositoryFolder(folder, version);
    const std::pair<const char*, const std::string*> checks[] = {{"Preprocessor", &ModelNames::ASR::preprocessorFile},
                                                                 {"Encoder", &ModelNames::ASR::encoderFile},
                                                                 {"Decoder", &ModelNames::ASR::decoderFile},
                                                                 {"Joint", &ModelNames::ASR::jointFile}};
    for (const auto& [label, file] : checks) {
        try {
            coreml::MLModel model(repository / *file, configuration);
        } catch (const std::exception& e) {
            logger().error(std::string("Model validation failed: ") + label + " - " + e.what());
            return false;
        }
    }
    return true;
}

namespace {

bool vocabularyReadable(const fs::path& folder, AsrModelVersion version) {
    try {
        AsrModels::loadVocabulary(folder, version);
        return true;
    } catch (const AsrModelsError&) {
        return false;
    }
}

}  // namespace

AsrModels::Vocabulary AsrModels::loadVocabulary(const fs::path& folder, AsrModelVersion version) {
    const fs::path path = repositoryFolder(folder, version) / ModelNames::ASR::vocabularyFile;
    if (!fs::exists(path)) {
        logger().warning("Vocabulary file not found at " + path.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(ModelNames::ASR::vocabularyFile, path);
    }
    nlohmann::json document;
    try {
        document = foundation::JsonReading::readFile(path);
    } catch (const std::exception& e) {
        logger().error("Failed to load or parse vocabulary file at " + path.string() + ": " + e.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
    Vocabulary vocabulary;
    const bool textToText = document.is_object() &&
                            std::all_of(document.begin(), document.end(), [](const nlohmann::json& v) { return v.is_string(); });
    if (textToText) {
        for (const auto& [key, value] : document.items()) {
            if (const auto id = parseTokenId(key)) vocabulary[*id] = value.get<std::string>();
        }
    }
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + path.string());
    return vocabulary;
}

}  // namespace sonaric
