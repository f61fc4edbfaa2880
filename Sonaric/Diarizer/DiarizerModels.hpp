#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace sonaric {

/// The online diarizer's two loaded models: "pyannote_segmentation.mlmodelc" (per-frame powerset
/// activity of three local speakers in 10 s) and "wespeaker_v2.mlmodelc" (a 256-value voice
/// embedding per local speaker). Copies share the models.
struct DiarizerModels {
    std::shared_ptr<coreml::MLModel> segmentationModel;
    std::shared_ptr<coreml::MLModel> embeddingModel;
    /// Seconds the loading took, a retry included.
    double compilationDuration = 0;

    static const std::vector<std::string>& requiredModelNames();
    /// Low-precision accumulation allowed; all compute units, or CPU and Neural Engine when "CI"
    /// is set in the environment.
    static coreml::MLModelConfiguration defaultConfiguration();
    /// Application Support/Sonaric/Models/speaker-diarization-coreml.
    static std::filesystem::path defaultCacheDirectory();

    /// Through the model store (root = the folder's parent): fetches what is missing and loads
    /// both models, deleting a damaged cache and fetching once more. Throws the store's errors, or
    /// DiarizerError modelDownloadFailed when a model is absent from its result.
    static DiarizerModels download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                   const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                   std::stop_token stop = {});
    static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& to = std::nullopt,
                                           const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                           std::stop_token stop = {});
    static DiarizerModels load(const std::filesystem::path& from,
                               const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                               std::stop_token stop = {});
    /// Loads two compiled model folders directly, without the model store; the model loader's
    /// error propagates.
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                               const std::filesystem::path& localEmbeddingModel,
                               const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt);
};

}  // namespace sonaric
