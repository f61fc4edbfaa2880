#include "Sonaric/Qwen3/Qwen3AsrModels.hpp"

#include "Platform/Foundation/JsonReading.hpp"

#include "Platform/Foundation/FileLocations.hpp"
#include "Sonaric/ModelStore/DownloadUtils.hpp"
#include "Sonaric/ModelStore/Repo.hpp"
#include "Sonaric/Qwen3/Qwen3AsrError.hpp"
#include "Sonaric/Qwen3/Qwen3Log.hpp"

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace sonaric {

namespace fs = std::filesystem;

namespace {

const Qwen3Log log{"Qwen3AsrModels"};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

fs::path modelsFolder() {
    // Without a home folder (no HOME and no account entry) the models go to the temporary folder.
    fs::path base;
    try {
        base = foundation::FileLocations::applicationSupport();
    } catch (const std::runtime_error&) {
        base = foundation::FileLocations::temporary();
    }
    return base / "Sonaric" / "Models";
}

}  // namespace

fs::path Qwen3AsrModels::defaultDirectory() { return modelsFolder() / folderName(Repo::qwen3Asr); }

bool Qwen3AsrModels::modelsExist(const fs::path& directory) {
    std::error_code error;
    for (const std::string name : {std::string(audioEncoderName) + ".mlmodelc",
                                   std::string(decoderStatefulName) + ".mlmodelc", std::string(embeddingsFileName),
                                   std::string(vocabularyFileName)})
        if (!fs::exists(directory / name, error)) return false;
    return true;
}

fs::path Qwen3AsrModels::download(const std::optional<fs::path>& directory, bool force) {
    const fs::path target = directory.value_or(defaultDirectory());
    if (force) {
        std::error_code ignored;
        fs::remove_all(target, ignored);
    } else if (modelsExist(target)) {
        log.info("Qwen3-ASR models already present at: " + target.string());
        return target;
    }
    log.info("Downloading Qwen3-ASR models from HuggingFace...");
    DownloadUtils::downloadRepo(Repo::qwen3Asr, modelsFolder());
    log.info("Successfully downloaded Qwen3-ASR models");
    return target;
}

std::shared_ptr<coreml::MLModel> Qwen3AsrModels::loadModel(const std::string& name, const fs::path& directory,
                                                           const coreml::MLModelConfiguration& configuration) {
    const fs::path compiled = directory / (name + ".mlmodelc");
    const fs::path package = directory / (name + ".mlpackage");
    if (!fs::exists(compiled)) {
        if (!fs::exists(package)) throw Qwen3AsrError::modelNotFound(name);
        log.info("Compiling " + name + ".mlpackage -> .mlmodelc ...");
        const auto compileStart = std::chrono::steady_clock::now();
        const fs::path temporary = coreml::MLModel::compileModel(package);
        log.info("  " + name + ": compiled in " + Qwen3Log::seconds(secondsSince(compileStart)) + "s");
        std::error_code ignored;
        fs::remove_all(compiled, ignored);
        fs::copy(temporary, compiled, fs::copy_options::recursive);
        // The compiler hands back a folder inside a private temporary folder: remove both
        // (removing the parent fails harmlessly when it holds anything else).
        fs::remove_all(temporary, ignored);
        fs::remove(temporary.parent_path(), ignored);
    }
    const auto start = std::chrono::steady_clock::now();
    auto model = coreml::MLModel::load(compiled, configuration);
    log.debug("  " + name + ": loaded in " + Qwen3Log::seconds(secondsSince(start)) + "s");
    return model;
}

std::unordered_map<std::int64_t, std::string> Qwen3AsrModels::loadVocabulary(const fs::path& file) {
    const nlohmann::json json = foundation::JsonReading::readFile(file);
    if (!json.is_object()) throw Qwen3AsrError::invalidVocabulary();
    std::unordered_map<std::int64_t, std::string> vocabulary;
    vocabulary.reserve(json.size());
    for (const auto& [piece, id] : json.items()) {
        if (!id.is_number_integer()) throw Qwen3AsrError::invalidVocabulary();
        vocabulary[id.get<std::int64_t>()] = piece;
    }
    return vocabulary;
}

Qwen3AsrModels Qwen3AsrModels::load(const fs::path& directory, coreml::MLComputeUnits computeUnits) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    log.info("Loading Qwen3-ASR models (2-model pipeline) from " + directory.string());
    const auto start = std::chrono::steady_clock::now();

    Qwen3AsrModels models;
    models.audioEncoder = loadModel(audioEncoderName, directory, configuration);
    models.decoderStateful = loadModel(decoderStatefulName, directory, configuration);

    const fs::path embeddingsFile = directory / embeddingsFileName;
    if (!fs::exists(embeddingsFile)) throw Qwen3AsrError::modelNotFound(embeddingsFileName);
    const auto embeddingStart = std::chrono::steady_clock::now();
    models.embeddingWeights = std::make_shared<const EmbeddingWeights>(embeddingsFile);
    log.info("Loaded embedding weights in " + Qwen3Log::seconds(secondsSince(embeddingStart)) + "s (" +
             std::to_string(models.embeddingWeights->vocabSize()) + " x " +
             std::to_string(models.embeddingWeights->hiddenSize()) + ")");
    log.info("Loaded Qwen3-ASR models (2-model) in " + Qwen3Log::seconds(secondsSince(start)) + "s");

    const fs::path vocabularyFile = directory / vocabularyFileName;
    if (!fs::exists(vocabularyFile)) throw Qwen3AsrError::modelNotFound(vocabularyFileName);
    models.vocabulary = loadVocabulary(vocabularyFile);
    log.info("Loaded vocabulary: " + std::to_string(models.vocabulary.size()) + " tokens");
    return models;
}

Qwen3AsrModels Qwen3AsrModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                               coreml::MLComputeUnits computeUnits) {
    return load(download(directory, false), computeUnits);
}

}  // namespace sonaric
