#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonaric/OfflineDiarizer/EmbeddingModelInstances.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace sonaric {

/// The loaded model set of offline diarization: the segmentation, filter-bank, embedding and
/// PLDA projection models of the "speaker-diarization-coreml" repository, the PLDA psi vector and
/// the time the load took.
struct OfflineDiarizerModels {
    std::shared_ptr<coreml::MLModel> segmentationModel;
    std::shared_ptr<coreml::MLModel> fbankModel;
    std::shared_ptr<coreml::MLModel> embeddingModel;
    std::shared_ptr<coreml::MLModel> pldaRhoModel;
    /// Further instances of the embedding model, kept for the runs that follow.
    std::shared_ptr<EmbeddingModelInstances> embeddingInstances;
    std::vector<double> pldaPsi;
    double compilationDuration = 0;

    /// "Sonaric/Models" in the user's application-support folder.
    static std::filesystem::path defaultModelsDirectory();

    /// Downloads missing files into `directory` (default: defaultModelsDirectory()), loads the
    /// models with their fixed compute units (the filter bank on the CPU only, the others on all
    /// units; `configuration` is not consulted) and reads the PLDA parameters. A group of models
    /// that fails to load is loaded once more after the repository folder was deleted.
    static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                      const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt);

    /// psi from the first of directory/"plda-parameters.json",
    /// directory/"speaker-diarization-coreml/plda-parameters.json" and
    /// directory/"speaker-diarization-offline/plda-parameters.json" that exists.
    static std::vector<double> readPldaPsi(const std::filesystem::path& directory);
};

}  // namespace sonaric
