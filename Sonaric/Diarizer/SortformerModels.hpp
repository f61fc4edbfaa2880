#pragma once

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/CoreMLSupport/ANEMemoryOptimizer.hpp"
#include "Sonaric/Diarizer/SortformerConfig.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace sonaric {

/// The streaming Sortformer model with its six input arrays, made once and refilled for every
/// run: "chunk" [1, inputMelFrames, 128] and "spkcache" [1, spkcacheLen, 512] and "fifo"
/// [1, fifoLen, 512] (float32, rows beyond the valid ones zero), and their valid row counts
/// "chunk_lengths", "spkcache_lengths", "fifo_lengths" (int32 [1]).
///
/// Copies share the model and the arrays, so two runs must never overlap on one record.
struct SortformerModels {
    struct MainModelOutput {
        /// "speaker_preds": numSpeakers per frame, for the valid cache rows, the valid FIFO rows,
        /// then the window's frames.
        std::vector<float> predictions;
        /// "chunk_pre_encoder_embs_out": preEncoderDims values per frame of the window.
        std::vector<float> chunkEmbeddings;
        /// "chunk_pre_encoder_lengths_out": valid embedding frames.
        int chunkLength = 0;
    };

    std::shared_ptr<coreml::MLModel> mainModel;
    /// Seconds the load took (compilation, or download and load).
    double compilationDuration = 0;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
    std::shared_ptr<coreml::MLMultiArray> chunkArray;
    std::shared_ptr<coreml::MLMultiArray> chunkLengthArray;
    std::shared_ptr<coreml::MLMultiArray> fifoArray;
    std::shared_ptr<coreml::MLMultiArray> fifoLengthArray;
    std::shared_ptr<coreml::MLMultiArray> spkcacheArray;
    std::shared_ptr<coreml::MLMultiArray> spkcacheLengthArray;

    /// Creates the input arrays for `config` (DiarizerError memoryAllocationFailed when that fails).
    SortformerModels(const SortformerConfig& config, std::shared_ptr<coreml::MLModel> mainModel,
                     double compilationDuration);

    /// Compiles the model package at `mainModelPath` and loads it with all compute units. The
    /// compiler's and loader's errors propagate.
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath);

    /// Application Support/Sonaric/Models: the store folder that holds the "sortformer" folder.
    static std::filesystem::path defaultCacheDirectory();

    /// The model of the configuration's preset from the model store under `cacheDirectory`
    /// (default above), downloaded when missing; a damaged cache is deleted and fetched once
    /// more. A configuration that no preset's model runs fails with modelLoadFailed
    /// ("Unsupported Sortformer configuration") before anything is downloaded.
    static SortformerModels downloadAndLoad(const SortformerConfig& config,
                                            const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                            coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
                                            std::stop_token stop = {});

    /// Runs the model on one window with the stream's speaker cache and FIFO. Prediction errors
    /// propagate; missing or mistyped outputs fail with SortformerError inferenceFailed.
    MainModelOutput runMainModel(std::span<const float> chunk, int chunkLength, std::span<const float> spkcache,
                                 int spkcacheLength, std::span<const float> fifo, int fifoLength) const;
};

}  // namespace sonaric
