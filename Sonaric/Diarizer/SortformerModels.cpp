#include "Sonaric/Diarizer/SortformerModels.hpp"

#include "Platform/Foundation/FileLocations.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Diarizer/SortformerError.hpp"
#include "Sonaric/ModelStore/DownloadUtils.hpp"
#include "Sonaric/ModelStore/ModelNames.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

namespace sonaric {

namespace fs = std::filesystem;
using coreml::MLMultiArrayDataType;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("SortformerModels");
    return instance;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

/// Removes a compiled folder and the private temporary folder the compiler made for it
/// (removing that one fails harmlessly when it holds anything else).
void removeCompiled(const fs::path& compiled) {
    std::error_code ignored;
    fs::remove_all(compiled, ignored);
    fs::remove(compiled.parent_path(), ignored);
}

std::shared_ptr<coreml::MLMultiArray> output(const coreml::MLFeatureProvider& outputs, const std::string& name) {
    const auto value = outputs.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

}  // namespace

SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<coreml::MLModel> model,
                                   double duration)
    : mainModel(std::move(model)), compilationDuration(duration), memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {
    constexpr std::int64_t dims = SortformerConfig::preEncoderDims;
    chunkArray = memoryOptimizer->createAlignedArray({1, config.inputMelFrames(), SortformerConfig::melFeatures},
                                                     MLMultiArrayDataType::float32);
    fifoArray = memoryOptimizer->createAlignedArray({1, config.fifoLen, dims}, MLMultiArrayDataType::float32);
    spkcacheArray = memoryOptimizer->createAlignedArray({1, config.spkcacheLen, dims}, MLMultiArrayDataType::float32);
    chunkLengthArray = memoryOptimizer->createAlignedArray({1}, MLMultiArrayDataType::int32);
    fifoLengthArray = memoryOptimizer->createAlignedArray({1}, MLMultiArrayDataType::int32);
    spkcacheLengthArray = memoryOptimizer->createAlignedArray({1}, MLMultiArrayDataType::int32);
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const fs::path& mainModelPath) {
    logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = std::chrono::steady_clock::now();
    logger().info("Compiling main model...");
    const fs::path compiled = coreml::MLModel::compileModel(mainModelPath);
    std::shared_ptr<coreml::MLModel> model;
    try {
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::all;
        model = coreml::MLModel::load(compiled, configuration);
    } catch (...) {
        removeCompiled(compiled);
        throw;
    }
    // The loaded model holds its weights mapped; the private compiled copy is not needed again.
    removeCompiled(compiled);
    logger().info("Loaded main Sortformer model");
    const double elapsed = secondsSince(start);
    logger().info("Models loaded in " + seconds(elapsed) + "s");
    return SortformerModels(config, std::move(model), elapsed);
}

fs::path SortformerModels::defaultCacheDirectory() {
    return foundation::FileLocations::applicationSupport() / "Sonaric" / "Models";
}

SortformerModels SortformerModels::downloadAndLoad(const SortformerConfig& config,
                                                   const std::optional<fs::path>& cacheDirectory,
                                                   coreml::MLComputeUnits computeUnits, std::stop_token stop) {
    logger().info("Loading Sortformer models from HuggingFace...");
    const auto start = std::chrono::steady_clock::now();
    const fs::path directory = cacheDirectory.value_or(defaultCacheDirectory());
    const auto file = ModelNames::Sortformer::modelFile(config);
    if (!file) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    logger().info("Downloading Sortformer models from HuggingFace from bundle: " + *file + "...");
    const auto models =
        DownloadUtils::loadModelsWithAutoRecovery(Repo::sortformer, {*file}, directory, computeUnits, std::nullopt, stop);
    const auto found = models.find(*file);
    if (found == models.end() || !found->second) {
        throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    }
    const double elapsed = secondsSince(start);
    logger().info("Sortformer models loaded from HuggingFace in " + seconds(elapsed) + "s");
    return SortformerModels(config, found->second, elapsed);
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, int chunkLength,
                                                                 std::span<const float> spkcache, int spkcacheLength,
                                                                 std::span<const float> fifo, int fifoLength) const {
    memoryOptimizer->optimizedCopy(chunk, *chunkArray, 0, true);
    memoryOptimizer->optimizedCopy(fifo, *fifoArray, 0, true);
    memoryOptimizer->optimizedCopy(spkcache, *spkcacheArray, 0, true);
    chunkLengthArray->setValue(0, chunkLength);
    fifoLengthArray->setValue(0, fifoLength);
    spkcacheLengthArray->setValue(0, spkcacheLength);

    const coreml::MLDictionaryFeatureProvider inputs(std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{
        {"chunk", chunkArray},
        {"chunk_lengths", chunkLengthArray},
        {"spkcache", spkcacheArray},
        {"spkcache_lengths", spkcacheLengthArray},
        {"fifo", fifoArray},
        {"fifo_lengths", fifoLengthArray},
    });
    const auto outputs = mainModel->prediction(inputs);

    MainModelOutput result;
    const auto preds = output(*outputs, "speaker_preds");
    if (!preds || preds->dataType() != MLMultiArrayDataType::float32) {
        throw SortformerError::inferenceFailed("Missing model outputs");
    }
    result.predictions.resize(static_cast<std::size_t>(preds->count()));
    preds->copyTo(result.predictions.data());

    const auto lengths = output(*outputs, "chunk_pre_encoder_lengths_out");
    if (!lengths || lengths->dataType() != MLMultiArrayDataType::int32 || lengths->count() < 1) {
        throw SortformerError::inferenceFailed("Missing model outputs");
    }
    result.chunkLength = static_cast<int>((*lengths)[0]);

    // Half-precision embeddings are widened; the values are the same either way.
    const auto embeddings = output(*outputs, "chunk_pre_encoder_embs_out");
    if (!embeddings || (embeddings->dataType() != MLMultiArrayDataType::float32 &&
                        embeddings->dataType() != MLMultiArrayDataType::float16)) {
        throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
    }
    result.chunkEmbeddings.resize(static_cast<std::size_t>(embeddings->count()));
    embeddings->copyTo(result.chunkEmbeddings.data());
    return result;
}

}  // namespace sonaric
