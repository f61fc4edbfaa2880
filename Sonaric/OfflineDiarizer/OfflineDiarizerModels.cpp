#include "Sonaric/OfflineDiarizer/OfflineDiarizerModels.hpp"

#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/FileLocations.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Diagnostics/SystemInfoReporter.hpp"
#include "Sonaric/ModelStore/DownloadUtils.hpp"
#include "Sonaric/ModelStore/ModelNames.hpp"
#include "Sonaric/ModelStore/Repo.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sonaric {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("OfflineDiarizerModels");
    return instance;
}

DownloadUtils::Models loadGroup(const std::vector<std::string>& names, const std::filesystem::path& directory,
                                coreml::MLComputeUnits units) {
    SystemInfoReporter::shared().logOnce(DownloadUtils::logger());
    try {
        return DownloadUtils::loadModels(Repo::diarizer, names, directory, units, std::string("offline"));
    } catch (const std::exception& error) {
        logger().warning(std::string("First load failed: ") + error.what());
        logger().info("Deleting cache and re-downloading\u2026");
        std::error_code ignored;
        std::filesystem::remove_all(directory / folderName(Repo::diarizer), ignored);
        return DownloadUtils::loadModels(Repo::diarizer, names, directory, units, std::string("offline"));
    }
}

std::shared_ptr<coreml::MLModel> take(const DownloadUtils::Models& models, const std::string& file,
                                      const std::string& name) {
    const auto it = models.find(file);
    if (it == models.end() || !it->second) throw OfflineDiarizationError::modelNotLoaded(name);
    return it->second;
}

}  // namespace

std::filesystem::path OfflineDiarizerModels::defaultModelsDirectory() {
    return foundation::FileLocations::applicationSupport() / "Sonaric" / "Models";
}

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<std::filesystem::path>& directory,
                                                  const std::optional<coreml::MLModelConfiguration>&) {
    const auto folder = directory ? *directory : defaultModelsDirectory();
    logger().info("Loading offline diarization models from " + folder.string());
    const auto start = std::chrono::steady_clock::now();
    namespace names = ModelNames::OfflineDiarizer;

    OfflineDiarizerModels models;
    const auto first = loadGroup({names::segmentationFile, names::embeddingFile, names::pldaRhoFile}, folder,
                                 coreml::MLComputeUnits::all);
    models.segmentationModel = take(first, names::segmentationFile, names::segmentation);
    models.embeddingModel = take(first, names::embeddingFile, names::embedding);
    models.embeddingInstances = std::make_shared<EmbeddingModelInstances>(models.embeddingModel);
    models.pldaRhoModel = take(first, names::pldaRhoFile, names::pldaRho);
    const auto second = loadGroup({names::fbankFile}, folder, coreml::MLComputeUnits::cpuOnly);
    models.fbankModel = take(second, names::fbankFile, names::fbank);
    models.pldaPsi = readPldaPsi(folder);
    models.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.3f", models.compilationDuration);
    logger().info(std::string("Offline diarization models ready (compile: ") + seconds +
                  "s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)");
    return models;
}

std::vector<double> OfflineDiarizerModels::readPldaPsi(const std::filesystem::path& directory) {
    std::optional<std::filesystem::path> path;
    for (const auto& candidate :
         {directory / "plda-parameters.json", directory / "speaker-diarization-coreml" / "plda-parameters.json",
          directory / "speaker-diarization-offline" / "plda-parameters.json"}) {
        std::error_code error;
        if (std::filesystem::exists(candidate, error)) {
            path = candidate;
            break;
        }
    }
    if (!path) throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + directory.string());

    std::ifstream file(*path, std::ios::binary);
    if (!file) {
        throw std::filesystem::filesystem_error("Could not read PLDA parameters", *path,
                                                std::error_code(errno, std::generic_category()));
    }
    std::stringstream text;
    text << file.rdbuf();
    const auto json = nlohmann::json::parse(text.str());  // a parse error is passed on

    const auto fail = [] { return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters"); };
    if (!json.is_object()) throw fail();
    const auto tensors = json.find("tensors");
    if (tensors == json.end() || !tensors->is_object()) throw fail();
    const auto psi = tensors->find("psi");
    if (psi == tensors->end() || !psi->is_object()) throw fail();
    const auto data = psi->find("data_base64");
    if (data == psi->end() || !data->is_string()) throw fail();
    const auto bytes = foundation::decodeBase64IgnoringUnknownCharacters(data->get<std::string>());
    if (!bytes) throw fail();
    if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");

    std::vector<double> values;
    values.reserve(bytes->size() / 4);
    for (size_t i = 0; i + 4 <= bytes->size(); i += 4) {
        const uint32_t bits = static_cast<uint32_t>((*bytes)[i]) | (static_cast<uint32_t>((*bytes)[i + 1]) << 8) |
                              (static_cast<uint32_t>((*bytes)[i + 2]) << 16) |
                              (static_cast<uint32_t>((*bytes)[i + 3]) << 24);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        values.push_back(value);
    }
    return values;
}

}  // namespace sonaric
