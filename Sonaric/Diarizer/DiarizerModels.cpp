#include "Sonaric/Diarizer/DiarizerModels.hpp"

#include "Platform/Foundation/FileLocations.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Diarizer/DiarizerError.hpp"
#include "Sonaric/ModelStore/DownloadUtils.hpp"
#include "Sonaric/ModelStore/ModelNames.hpp"

#include <chrono>
#include <cstdlib>

namespace sonaric {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("DiarizerModels");
    return instance;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

const std::vector<std::string>& DiarizerModels::requiredModelNames() {
    static const std::vector<std::string> names{ModelNames::Diarizer::segmentationFile, ModelNames::Diarizer::embeddingFile};
    return names;
}

coreml::MLModelConfiguration DiarizerModels::defaultConfiguration() {
    coreml::MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits =
        std::getenv("CI") != nullptr ? coreml::MLComputeUnits::cpuAndNeuralEngine : coreml::MLComputeUnits::all;
    return configuration;
}

std::filesystem::path DiarizerModels::defaultCacheDirectory() {
    return foundation::FileLocations::applicationSupport() / "Sonaric" / "Models" / folderName(Repo::diarizer);
}

DiarizerModels DiarizerModels::download(const std::optional<std::filesystem::path>& to,
                                        const std::optional<coreml::MLModelConfiguration>& configuration,
                                        std::stop_token stop) {
    logger().info("Checking for diarizer models...");
    const auto start = std::chrono::steady_clock::now();
    // "…/speaker-diarization-coreml/" names the same folder as without the slash; its parent is
    // the store's root either way (a trailing slash would otherwise make the folder its own root).
    std::filesystem::path folder = to.value_or(defaultCacheDirectory()).lexically_normal();
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    const coreml::MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    auto models = DownloadUtils::loadModelsWithAutoRecovery(Repo::diarizer, requiredModelNames(), folder.parent_path(),
                                                            config.computeUnits, std::nullopt, stop);
    const auto segmentation = models.find(ModelNames::Diarizer::segmentationFile);
    const auto embedding = models.find(ModelNames::Diarizer::embeddingFile);
    if (segmentation == models.end() || embedding == models.end() || !segmentation->second || !embedding->second) {
        throw DiarizerError::modelDownloadFailed();
    }
    return DiarizerModels{segmentation->second, embedding->second, secondsSince(start)};
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<std::filesystem::path>& to,
                                                const std::optional<coreml::MLModelConfiguration>& configuration,
                                                std::stop_token stop) {
    return download(to.value_or(defaultCacheDirectory()), configuration, stop);
}

DiarizerModels DiarizerModels::load(const std::filesystem::path& from,
                                    const std::optional<coreml::MLModelConfiguration>& configuration, std::stop_token stop) {
    return download(from, configuration, stop);
}

DiarizerModels DiarizerModels::load(const std::filesystem::path& localSegmentationModel,
                                    const std::filesystem::path& localEmbeddingModel,
                                    const std::optional<coreml::MLModelConfiguration>& configuration) {
    logger().info("Loading predownloaded models");
    const coreml::MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    const auto start = std::chrono::steady_clock::now();
    auto segmentation = coreml::MLModel::load(localSegmentationModel, config);
    auto embedding = coreml::MLModel::load(localEmbeddingModel, config);
    return DiarizerModels{std::move(segmentation), std::move(embedding), secondsSince(start)};
}

}  // namespace sonaric
