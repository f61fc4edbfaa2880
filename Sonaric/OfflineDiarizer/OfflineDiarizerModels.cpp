#include "Sonaric/OfflineDiarizer/OfflineDiarizerModels.hpp"

#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/FileLocations.hpp"
#include "Platform/Foundation/JsonReading.hpp"
#include "Sonaric/OfflineDiarizer/PLDATransform.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Diagnostics/SystemInfoReporter.hpp"
#include "Sonaric/ModelStore/DownloadUtils.hpp"
#include "Sonaric/ModelStore/ModelNames.hpp"
#include "Sonaric/ModelStore/Repo.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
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

    const auto json = foundation::JsonReading::readFile(*path, {std::size_t{16} << 20, 16});
    const std::string file = path->string();
    const auto fail = [] { return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters"); };
    const auto wrong = [&](const std::string& what) {
        return OfflineDiarizationError::processingFailed("PLDA parameters " + file + ": psi " + what);
    };
    if (!json.is_object()) throw fail();
    const auto tensors = json.find("tensors");
    if (tensors == json.end() || !tensors->is_object()) throw fail();
    const auto psi = tensors->find("psi");
    if (psi == tensors->end() || !psi->is_object()) throw fail();
    const auto data = psi->find("data_base64");
    if (data == psi->end() || !data->is_string()) throw fail();
    const auto bytes = foundation::decodeBase64IgnoringUnknownCharacters(data->get_ref<const std::string&>());
    if (!bytes) throw fail();
    if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
    // The file states what it holds; a tensor of another type or length, or bytes left over,
    // is a different or damaged file whose numbers would be read as something they are not.
    if (bytes->size() % 4 != 0) throw wrong("holds " + std::to_string(bytes->size()) + " bytes, not a whole number of 32-bit floats");
    const auto dtype = psi->find("dtype");
    if (dtype != psi->end() && !(dtype->is_string() && dtype->get_ref<const std::string&>() == "float32")) {
        throw wrong("has the dtype " + foundation::JsonReading::excerpt(*dtype) + ", not \"float32\"");
    }
    const std::size_t count = bytes->size() / 4;
    const auto shape = psi->find("shape");
    if (shape != psi->end()) {
        const bool matches = shape->is_array() && shape->size() == 1 && (*shape)[0].is_number_unsigned() &&
                             (*shape)[0].get<std::uint64_t>() == count;
        if (!matches) throw wrong("has the shape " + foundation::JsonReading::excerpt(*shape) + " for " + std::to_string(count) + " values");
    }
    if (count != static_cast<std::size_t>(PLDATransform::rhoDimension)) {
        throw wrong("holds " + std::to_string(count) + " values, the PLDA features have " + std::to_string(PLDATransform::rhoDimension));
    }

    std::vector<double> values;
    values.reserve(count);
    for (size_t i = 0; i + 4 <= bytes->size(); i += 4) {
        const uint32_t bits = static_cast<uint32_t>((*bytes)[i]) | (static_cast<uint32_t>((*bytes)[i + 1]) << 8) |
                              (static_cast<uint32_t>((*bytes)[i + 2]) << 16) |
                              (static_cast<uint32_t>((*bytes)[i + 3]) << 24);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) throw wrong("value " + std::to_string(i / 4) + " is not a finite number");
        values.push_back(value);
    }
    return values;
}

}  // namespace sonaric
