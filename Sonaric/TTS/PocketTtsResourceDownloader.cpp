#include "Sonaric/TTS/PocketTtsResourceDownloader.hpp"

#include <fstream>
#include <optional>
#include <vector>

#include "Platform/Foundation/FileLocations.hpp"
#include "Platform/Foundation/ModelHub.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/ModelStore/DownloadUtils.hpp"
#include "Sonaric/ModelStore/ModelNames.hpp"
#include "Sonaric/ModelStore/ModelRegistry.hpp"
#include "Sonaric/ModelStore/Repo.hpp"
#include "Sonaric/TTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTtsConstants.hpp"
#include "Sonaric/TTS/PocketTtsConstantsLoader.hpp"

namespace sonaric {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEncoderFolder = "mimi_encoder.mlmodelc";

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

fs::path repositoryFolder(const fs::path& cache) {
    return cache / PocketTtsConstants::defaultModelsSubdirectory / folderName(Repo::pocketTts);
}

using ListingEntry = foundation::ModelHub::ListingEntry;

// One level of the encoder's listing. Its status is not judged: the body decides.
std::optional<std::vector<ListingEntry>> listing(const std::string& folder) {
    return DownloadUtils::hub().list(ModelRegistry::listingURL(remotePath(Repo::pocketTts), folder), {},
                                     foundation::ModelHub::ListingStatus::bodyDecides);
}

// Files depth first, each folder walked before the next sibling; a folder whose listing is not
// a list is skipped.
void collectFiles(const std::vector<ListingEntry>& entries, std::vector<ListingEntry>& files) {
    for (const auto& entry : entries) {
        if (entry.isDirectory) {
            if (const auto sub = listing(entry.path)) collectFiles(*sub, files);
        } else {
            files.push_back(entry);
        }
    }
}

// A listed path must stay inside the encoder folder: no absolute path, no "..", no empty step.
bool staysInside(const fs::path& relative) {
    if (relative.empty() || relative.is_absolute() || relative.has_root_name()) return false;
    for (const auto& part : relative) {
        if (part == ".." || part == "." || part.empty()) return false;
    }
    return true;
}

}  // namespace

fs::path PocketTtsResourceDownloader::cacheDirectory() {
    const fs::path cache = foundation::FileLocations::home() / ".cache" / "sonaric";
    if (!fs::exists(cache)) fs::create_directories(cache);
    return cache;
}

fs::path PocketTtsResourceDownloader::ensureModels() {
    const fs::path cache = cacheDirectory();
    const fs::path repo = repositoryFolder(cache);
    bool complete = true;
    for (const auto& entry : ModelNames::PocketTTS::requiredModels()) complete = complete && fs::exists(repo / entry);
    if (complete) {
        logger().info("PocketTTS models found in cache");
        return repo;
    }
    logger().info("Downloading PocketTTS models from HuggingFace...");
    DownloadUtils::downloadRepo(Repo::pocketTts, cache / PocketTtsConstants::defaultModelsSubdirectory);
    return repo;
}

fs::path PocketTtsResourceDownloader::ensureMimiEncoder() {
    const fs::path repo = ensureModels();
    const fs::path encoder = repo / kEncoderFolder;
    if (fs::exists(encoder)) {
        logger().info("Mimi encoder found in cache");
        return encoder;
    }
    logger().info("Downloading Mimi encoder for voice cloning...");
    downloadMimiEncoder(repo);
    if (!fs::exists(encoder)) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
    return encoder;
}

void PocketTtsResourceDownloader::downloadMimiEncoder(const fs::path& repoDirectory) {
    const fs::path encoder = repoDirectory / kEncoderFolder;
    fs::create_directories(encoder);
    const auto top = listing(kEncoderFolder);
    if (!top) throw PocketTTSError::downloadFailed("Failed to list Mimi encoder files");
    std::vector<ListingEntry> files;
    collectFiles(*top, files);
    logger().info("Found " + std::to_string(files.size()) + " files in Mimi encoder");
    const std::string prefix = std::string(kEncoderFolder) + "/";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& file = files[i];
        const fs::path relative = file.path.rfind(prefix, 0) == 0 ? file.path.substr(prefix.size()) : file.path;
        if (!staysInside(relative)) throw PocketTTSError::downloadFailed("Failed to download " + file.path);
        const fs::path destination = encoder / relative;
        if (fs::exists(destination)) continue;
        fs::create_directories(destination.parent_path());
        if (file.size == std::uint64_t{0}) {
            std::ofstream{destination};
        } else {
            foundation::HttpRequest request;
            request.url = ModelRegistry::resolveURL(remotePath(Repo::pocketTts), foundation::ModelHub::encodedPath(file.path));
            request.timeout = std::chrono::seconds(1800);
            try {
                DownloadUtils::sharedSession().download(request, destination);
            } catch (const foundation::HttpError& error) {
                if (error.kind() != foundation::HttpError::Kind::badStatus) throw;
                throw PocketTTSError::downloadFailed("Failed to download " + file.path);
            }
        }
        if ((i + 1) % 5 == 0 || i + 1 == files.size()) {
            logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(files.size()) + " Mimi encoder files");
        }
    }
    logger().info("Mimi encoder download complete");
}

PocketTtsConstantsBundle PocketTtsResourceDownloader::ensureConstants(const fs::path& repoDirectory) {
    return PocketTtsConstantsLoader::load(repoDirectory);
}

PocketTtsVoiceData PocketTtsResourceDownloader::ensureVoice(const std::string& voice, const fs::path& repoDirectory) {
    return PocketTtsConstantsLoader::loadVoice(voice, repoDirectory);
}

}  // namespace sonaric
