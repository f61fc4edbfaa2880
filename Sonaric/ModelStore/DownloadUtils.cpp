#include "Sonaric/ModelStore/DownloadUtils.hpp"

#include "Platform/Foundation/SystemError.hpp"
#include "Sonaric/ModelStore/HuggingFaceDownloadError.hpp"
#include "Sonaric/ModelStore/ModelNames.hpp"
#include "Sonaric/ModelStore/ModelRegistry.hpp"
#include "Sonaric/Diagnostics/SystemInfo.hpp"
#include "Sonaric/Diagnostics/SystemInfoReporter.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

namespace sonaric {

namespace fs = std::filesystem;

namespace {

using ListingEntry = foundation::ModelHub::ListingEntry;

/// Listings nest no deeper than this; a hub that keeps listing deeper folders is not followed.
constexpr int maxListingDepth = 64;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isRateLimit(long status) {
    return status == 429 || status == 503;
}

/// A relative path of plain components only: nothing absolute, empty, ".", "..", no backslash
/// and no control character, so that joining it to a folder stays inside that folder.
bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/') {
        return false;
    }
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '\\') {
            return false;
        }
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

/// Whether `path` lies in `folder` once symbolic links are resolved.
bool liesInside(const fs::path& path, const fs::path& folder) {
    std::error_code error;
    const fs::path resolvedPath = fs::weakly_canonical(path, error);
    if (error) {
        return false;
    }
    const fs::path resolvedFolder = fs::weakly_canonical(folder, error);
    if (error) {
        return false;
    }
    auto [folderEnd, pathIt] = std::mismatch(resolvedFolder.begin(), resolvedFolder.end(), resolvedPath.begin(),
                                             resolvedPath.end());
    return folderEnd == resolvedFolder.end();
}

bool existsNoFollow(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

std::string formatMilliseconds(double milliseconds) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", milliseconds);
    return buffer;
}

std::string describe(const std::exception& error) {
    return error.what();
}

/// Whether a load failed because a model in the cache is damaged, which fetching it again can
/// mend. A model this interpreter cannot run, a missing file and network failures are not.
bool isDamagedModel(const std::exception& error) {
    if (const auto* system = dynamic_cast<const foundation::SystemError*>(&error)) {
        return system->is(foundation::SystemError::cocoaDomain, foundation::SystemError::fileReadCorruptFile);
    }
    if (const auto* model = dynamic_cast<const coreml::MLModelError*>(&error)) {
        return model->isDamaged();
    }
    return false;
}

class Lister {
public:
    Lister(Repo repo, std::optional<std::string> subPath, std::vector<std::string> prefixes, std::stop_token stop)
        : repo_(repo), subPath_(std::move(subPath)), prefixes_(std::move(prefixes)), stop_(std::move(stop)) {}

    std::vector<ListingEntry> run() {
        list(subPath_.value_or(""), 0);
        return std::move(entries_);
    }

private:
    bool matchesPrefix(const std::string& path) const {
        for (const auto& prefix : prefixes_) {
            // A required name is a model folder or, like an embedding table, a plain file.
            if (startsWith(path, prefix) || path + "/" == prefix) {
                return true;
            }
        }
        return false;
    }

    bool isPrefixBelow(const std::string& path) const {
        for (const auto& prefix : prefixes_) {
            if (startsWith(prefix, path + "/")) {
                return true;
            }
        }
        return false;
    }

    bool followsDirectory(const std::string& path) const {
        if (subPath_) {
            return path == *subPath_ || startsWith(path, *subPath_ + "/") || matchesPrefix(path) ||
                   isPrefixBelow(path);
        }
        return prefixes_.empty() || matchesPrefix(path) || isPrefixBelow(path);
    }

    bool collectsFile(const std::string& path) const {
        if (subPath_) {
            return startsWith(path, *subPath_ + "/") &&
                   (endsWith(path, ".json") || prefixes_.empty() || matchesPrefix(path) || endsWith(path, ".model"));
        }
        return prefixes_.empty() || matchesPrefix(path) || endsWith(path, ".json") || endsWith(path, ".txt");
    }

    void list(const std::string& path, int depth) {
        const std::string url = ModelRegistry::listingURL(remotePath(repo_), path);
        std::optional<std::vector<ListingEntry>> listing;
        try {
            listing = DownloadUtils::hub().list(url, stop_);
        } catch (const foundation::HttpError& error) {
            if (error.kind() != foundation::HttpError::Kind::badStatus) {
                throw;
            }
            const long status = error.statusCode();
            if (isRateLimit(status)) {
                throw HuggingFaceDownloadError::rateLimited(static_cast<int>(status),
                                                            "Rate limited while listing files");
            }
            // An error answer (a wrong token, a missing repository) must not pass for an empty
            // listing, which would end as "model file not found".
            throw HuggingFaceDownloadError::downloadFailed(
                remotePath(repo_) + "/" + foundation::ModelHub::listingPath(ModelRegistry::revision, path),
                std::make_exception_ptr(foundation::SystemError(foundation::SystemError::httpDomain,
                                                                static_cast<int>(status))));
        }
        if (!listing) {
            return;
        }
        for (ListingEntry& item : *listing) {
            const std::string& entryPath = item.path;
            if (!isSafeRelativePath(entryPath)) {
                DownloadUtils::logger().warning("Refusing listing entry with an unsafe path: " + entryPath);
                continue;
            }
            if (item.isDirectory) {
                if (!followsDirectory(entryPath)) {
                    continue;
                }
                if (depth + 1 >= maxListingDepth) {
                    DownloadUtils::logger().warning("Not following listing folder nested too deep: " + entryPath);
                    continue;
                }
                list(entryPath, depth + 1);
            } else if (collectsFile(entryPath)) {
                entries_.push_back(std::move(item));
            }
        }
    }

    Repo repo_;
    std::optional<std::string> subPath_;
    std::vector<std::string> prefixes_;
    std::stop_token stop_;
    std::vector<ListingEntry> entries_;
};

std::atomic<std::int64_t> stallTimeoutMilliseconds{
    std::chrono::duration_cast<std::chrono::milliseconds>(foundation::ModelHub::defaultStallTimeout).count()};

/// Whether a download below `folder` broke off and left its bytes for the next one.
bool holdsPartialDownload(const fs::path& folder) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return false;
    }
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 9 && name.front() == '.' && name.ends_with(".partial") &&
            foundation::ModelHub::partialPath(it->path().parent_path() / name.substr(1, name.size() - 9)) == it->path()) {
            return true;
        }
    }
    return false;
}

/// Fetches one listed file to `destination`, which it replaces only once the body is complete
/// and as long as the listing said.
void fetchFile(Repo repo, const ListingEntry& entry, const fs::path& destination, std::stop_token stop) {
    const std::string url = ModelRegistry::resolveURL(remotePath(repo), foundation::ModelHub::encodedPath(entry.path));
    try {
        foundation::ModelHub::Transfer transfer;
        transfer.expectedSize = entry.size;
        transfer.stallTimeout = DownloadUtils::stallTimeout();
        DownloadUtils::hub().fetch(url, destination, transfer, stop);
    } catch (const foundation::ModelHub::SizeMismatch&) {
        throw HuggingFaceDownloadError::downloadFailed(entry.path, std::current_exception());
    } catch (const foundation::HttpError& error) {
        if (error.kind() == foundation::HttpError::Kind::badStatus) {
            const long status = error.statusCode();
            if (isRateLimit(status)) {
                throw HuggingFaceDownloadError::rateLimited(static_cast<int>(status),
                                                            "Rate limited while downloading " + entry.path);
            }
            throw HuggingFaceDownloadError::downloadFailed(
                entry.path, std::make_exception_ptr(foundation::SystemError(foundation::SystemError::httpDomain,
                                                                            static_cast<int>(status))));
        }
        throw;
    }
}

}  // namespace

const AppLogger& DownloadUtils::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

const foundation::ModelHub& DownloadUtils::hub() {
    // Only the proxies the toolkit reads itself; never libcurl's own choice from the environment.
    static const foundation::ModelHub instance(
        std::make_shared<const foundation::HttpClient>([] {
            const auto configuration = ModelRegistry::proxyConfiguration();
            return configuration ? configuration->settings() : foundation::ProxySettings{};
        }()),
        ModelRegistry::noticesTo(logger()));
    return instance;
}

const foundation::HttpClient& DownloadUtils::sharedSession() {
    return hub().http();
}

std::optional<std::string> DownloadUtils::getHuggingFaceToken() {
    return foundation::ModelHub::token();
}

foundation::HttpRequest DownloadUtils::hubRequest(const std::string& url) {
    return hub().request(url);
}

DownloadUtils::Models DownloadUtils::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                const fs::path& directory, coreml::MLComputeUnits computeUnits,
                                                const std::optional<std::string>& variant, std::stop_token stop) {
    SystemInfoReporter::shared().logOnce(logger());
    fs::create_directories(directory);

    const fs::path repoFolder = directory / folderName(repo);
    const auto& required = ModelNames::getRequiredModelNames(repo, variant);
    bool complete = true;
    for (const auto& name : required) {
        // A model whose download broke off is not complete: fetching it continues the file.
        if (!existsNoFollow(repoFolder / name) || holdsPartialDownload(repoFolder / name)) {
            complete = false;
            break;
        }
    }
    if (complete) {
        logger().info("Found " + folderName(repo) + " locally, no download needed");
    } else {
        logger().info("Models not found in cache at " + repoFolder.string());
        downloadRepo(repo, directory, variant, stop);
    }

    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;

    Models models;
    for (const auto& name : modelNames) {
        const fs::path modelPath = repoFolder / name;
        std::error_code error;
        const auto status = fs::status(modelPath, error);
        if (!fs::exists(status)) {
            throw foundation::SystemError(foundation::SystemError::cocoaDomain, foundation::SystemError::fileNoSuchFile,
                                          modelPath, "Model file not found: " + name);
        }
        if (!fs::is_directory(status)) {
            throw foundation::SystemError(foundation::SystemError::cocoaDomain,
                                          foundation::SystemError::fileReadCorruptFile, modelPath,
                                          "Model path is not a directory: " + name);
        }
        const fs::path coremldata = modelPath / "coremldata.bin";
        if (!fs::exists(coremldata, error)) {
            logger().error("Missing coremldata.bin in " + name);
            throw foundation::SystemError(foundation::SystemError::cocoaDomain,
                                          foundation::SystemError::fileReadCorruptFile, coremldata,
                                          "Missing coremldata.bin in model: " + name);
        }
        const auto start = std::chrono::steady_clock::now();
        models[name] = coreml::MLModel::load(modelPath, configuration);
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
        logger().info("Compiled model " + name + " in " + formatMilliseconds(elapsed.count()) +
                      " ms :: " + SystemInfo::summary());
    }
    return models;
}

void DownloadUtils::downloadRepo(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                                 std::stop_token stop) {
    const std::string folder = folderName(repo);
    logger().info("Downloading " + folder + " from HuggingFace...");
    const fs::path repoFolder = directory / folder;
    fs::create_directories(repoFolder);

    const auto& required = ModelNames::getRequiredModelNames(repo, variant);
    const auto sub = subPath(repo);
    std::vector<std::string> prefixes;
    for (const auto& name : required) {
        prefixes.push_back(sub ? *sub + "/" + name + "/" : name + "/");
    }

    const std::vector<ListingEntry> entries = Lister(repo, sub, prefixes, stop).run();
    logger().info("Found " + std::to_string(entries.size()) + " files to download");

    // The required models not in the cache yet: a stop removes those it began but did not finish,
    // so that a folder holding part of a model never passes for an installed one.
    std::vector<std::string> missingAtStart;
    for (const auto& name : required) {
        if (!existsNoFollow(repoFolder / name)) {
            missingAtStart.push_back(name);
        }
    }
    const auto removeUnfinished = [&](std::size_t from) {
        for (const auto& name : missingAtStart) {
            const std::string prefix = sub ? *sub + "/" + name + "/" : name + "/";
            const bool unfinished = std::any_of(entries.begin() + static_cast<std::ptrdiff_t>(from), entries.end(),
                                                [&](const ListingEntry& entry) { return startsWith(entry.path, prefix); });
            if (unfinished) {
                std::error_code ignored;
                fs::remove_all(repoFolder / name, ignored);
                logger().info("Download stopped: removed the unfinished " + name);
            }
        }
    };

    const std::size_t total = entries.size();
    for (std::size_t i = 0; i < total; ++i) {
        const ListingEntry& entry = entries[i];
        std::string relative = entry.path;
        if (sub && startsWith(relative, *sub + "/")) {
            relative.erase(0, sub->size() + 1);
        }
        if (!isSafeRelativePath(relative)) {
            logger().warning("Refusing listing entry with an unsafe path: " + entry.path);
            continue;
        }
        const fs::path destination = repoFolder / relative;
        if (existsNoFollow(destination)) {
            continue;
        }
        // Checked before and after creating the folders: a link already in the cache must not
        // lead even an empty folder outside it.
        if (!liesInside(destination.parent_path(), repoFolder)) {
            logger().warning("Refusing to write " + entry.path + " outside " + repoFolder.string());
            continue;
        }
        fs::create_directories(destination.parent_path());
        if (!liesInside(destination.parent_path(), repoFolder)) {
            logger().warning("Refusing to write " + entry.path + " outside " + repoFolder.string());
            continue;
        }
        if (entry.size == 0u) {
            std::ofstream empty(destination, std::ios::binary);
            if (!empty) {
                throw fs::filesystem_error("cannot create the empty file", destination,
                                           std::make_error_code(std::errc::io_error));
            }
            continue;
        }
        try {
            fetchFile(repo, entry, destination, stop);
        } catch (const foundation::HttpError& error) {
            if (error.kind() == foundation::HttpError::Kind::cancelled) {
                removeUnfinished(i);
            }
            throw;
        }
        if ((i + 1) % 10 == 0 || i + 1 == total) {
            logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(total) + " files");
        }
    }

    for (const auto& name : required) {
        if (!existsNoFollow(repoFolder / name)) {
            throw HuggingFaceDownloadError::modelNotFound(name);
        }
    }
    logger().info("Downloaded all required models for " + folder);
}

DownloadUtils::Models DownloadUtils::loadModelsWithAutoRecovery(Repo repo, const std::vector<std::string>& modelNames,
                                                                const fs::path& directory,
                                                                coreml::MLComputeUnits computeUnits,
                                                                const std::optional<std::string>& variant,
                                                                std::stop_token stop) {
    SystemInfoReporter::shared().logOnce(logger());
    try {
        return loadModels(repo, modelNames, directory, computeUnits, variant, stop);
    } catch (const std::exception& first) {
        logger().warning("First load failed: " + describe(first));
        const fs::path repoFolder = directory / folderName(repo);
        if (!isDamagedModel(first)) {
            // Fetching again cannot mend this, and the cached files may be all there is.
            logger().info("Keeping the cached models: the failure is not a damaged model file");
            throw;
        }
        if (isShipped(repoFolder)) {
            logger().info("Keeping " + repoFolder.string() + ": it was installed with the application");
            throw;
        }
        logger().info("Deleting cache and re-downloading\u2026");
        std::error_code ignored;
        fs::remove_all(repoFolder, ignored);
    }
    return loadModels(repo, modelNames, directory, computeUnits, variant, stop);
}

void DownloadUtils::setStallTimeout(std::chrono::milliseconds limit) {
    stallTimeoutMilliseconds = limit.count();
}

std::chrono::milliseconds DownloadUtils::stallTimeout() {
    return std::chrono::milliseconds(stallTimeoutMilliseconds.load());
}

void DownloadUtils::clearCache(Repo repo, const fs::path& directory) {
    std::error_code ignored;
    fs::remove_all(directory / folderName(repo), ignored);
}

void DownloadUtils::markAsShipped(const fs::path& repositoryFolder) {
    std::ofstream marker(repositoryFolder / shippedMarkerFileName, std::ios::binary | std::ios::trunc);
    if (!marker) {
        throw fs::filesystem_error("cannot mark the model folder as shipped", repositoryFolder,
                                   std::make_error_code(std::errc::permission_denied));
    }
}

bool DownloadUtils::isShipped(const fs::path& repositoryFolder) {
    return existsNoFollow(repositoryFolder / shippedMarkerFileName);
}

}  // namespace sonaric
