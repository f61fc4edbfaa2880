#pragma once

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/HttpClient.hpp"
#include "Platform/Foundation/ModelHub.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/ModelStore/Repo.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace sonaric {

/// The toolkit's model store: makes sure a repository's required files are in a local cache
/// folder (downloading what is missing from the model hub) and loads compiled models from it.
///
/// A repository lives in `directory / folderName(repo)`; each file keeps its path from the hub
/// repository, less the repository's sub-path. Every request is a GET with a time-out of 1800 s
/// and, when a token is set (HF_TOKEN, HUGGING_FACE_HUB_TOKEN, HUGGINGFACEHUB_API_TOKEN),
/// "Authorization: Bearer <token>" — only over https or to a loopback host, so that a token is
/// never sent in the clear. Files arrive in a temporary file beside their destination and are
/// renamed into place only when complete (and as long as the listing said), so an interrupted
/// download never leaves a model file behind. Listing entries whose path could leave the cache
/// folder are refused.
///
/// All operations block; run them off any interface thread. `stop` cancels a download: it ends
/// with foundation::HttpError (cancelled), and the required models it had begun but not finished
/// are removed, so that none of them passes for installed (finished ones stay).
class DownloadUtils {
public:
    using Models = std::map<std::string, std::shared_ptr<coreml::MLModel>>;

    static constexpr std::chrono::seconds requestTimeout = foundation::ModelHub::requestTimeout;
    /// A file in a repository folder that marks it as installed from the application's own
    /// files: the recovery never deletes such a folder, because nothing could bring it back.
    static constexpr const char* shippedMarkerFileName = ".shipped-with-application";

    /// Category "DownloadUtils".
    static const AppLogger& logger();
    /// The one hub client of the toolkit, made on first use with the proxies of
    /// ModelRegistry::proxyConfiguration() (a direct connection when there are none). Every
    /// toolkit downloader fetches through it.
    static const foundation::ModelHub& hub();
    /// The HTTP client under hub().
    static const foundation::HttpClient& sharedSession();

    /// The first of HF_TOKEN, HUGGING_FACE_HUB_TOKEN and HUGGINGFACEHUB_API_TOKEN that is
    /// present, even when empty; nothing when none is.
    static std::optional<std::string> getHuggingFaceToken();
    /// A hub request for `url` with the time-out and, where it may be sent, the token.
    static foundation::HttpRequest hubRequest(const std::string& url);

    /// Downloads the repository's required files if any is missing, then loads `modelNames`
    /// (".mlmodelc" folders of the repository) with `computeUnits`. Throws
    /// foundation::SystemError (Cocoa domain: a requested model missing, not a folder, or
    /// without coremldata.bin), coreml::MLModelError, HuggingFaceDownloadError,
    /// ModelRegistry::Error, foundation::HttpError and std::filesystem::filesystem_error.
    static Models loadModels(Repo repo, const std::vector<std::string>& modelNames,
                             const std::filesystem::path& directory, coreml::MLComputeUnits computeUnits,
                             const std::optional<std::string>& variant = std::nullopt, std::stop_token stop = {});

    /// Lists the repository on the hub and fetches every collected file that is not in the
    /// cache yet, then checks that every required file is there (else modelNotFound). One
    /// attempt per file; files already fetched stay when a later one fails (a stop removes the
    /// required models it left unfinished).
    static void downloadRepo(Repo repo, const std::filesystem::path& directory,
                             const std::optional<std::string>& variant = std::nullopt, std::stop_token stop = {});

    /// loadModels, and when it fails because a cached model is damaged (not a folder, without
    /// coremldata.bin, or files the model loader rejects as damaged), deletes the repository
    /// folder, downloads it again and loads once more. Any other failure — a model this
    /// interpreter cannot run, a network or rate-limit failure, a missing file — is thrown at
    /// once and the cache is kept; so is the failure of a folder marked as shipped.
    static Models loadModelsWithAutoRecovery(Repo repo, const std::vector<std::string>& modelNames,
                                             const std::filesystem::path& directory,
                                             coreml::MLComputeUnits computeUnits,
                                             const std::optional<std::string>& variant = std::nullopt,
                                             std::stop_token stop = {});

    /// How long a file download may receive nothing before it fails (60 s unless set). The bytes
    /// that arrived are kept, and the next download of the repository continues the file.
    static void setStallTimeout(std::chrono::milliseconds limit);
    static std::chrono::milliseconds stallTimeout();

    /// Removes the repository's folder from `directory`; failures are ignored.
    static void clearCache(Repo repo, const std::filesystem::path& directory);

    /// Marks a repository folder as installed from the application's own files.
    static void markAsShipped(const std::filesystem::path& repositoryFolder);
    static bool isShipped(const std::filesystem::path& repositoryFolder);

    DownloadUtils() = delete;
};

}  // namespace sonaric
