#include "Platform/LanguageModel/HubClient.hpp"
#include "Platform/Foundation/JsonReading.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileLocations.hpp"
#include "Platform/Foundation/HttpClient.hpp"
#include "Platform/Foundation/LogSink.hpp"
#include "Platform/Foundation/ModelHub.hpp"
#include "Platform/LanguageModel/LanguageModelError.hpp"

namespace languagemodel {
namespace {

bool plainComponent(const std::string& text) {
    if (text.empty() || text == "." || text == ".." || text.size() > 200) return false;
    for (const char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

LanguageModelError downloadFailed(const std::string& what) {
    return LanguageModelError(LanguageModelError::Kind::downloadFailed, what);
}

bool isFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// Whether everything a model needs is on disk: its configuration, its tokenizer and its weights
// (every shard the index names, or at least one weight file without an index).
bool isComplete(const std::filesystem::path& folder) {
    for (const char* name : {"config.json", "tokenizer.json", "tokenizer_config.json"}) {
        if (!isFile(folder / name)) return false;
    }
    const auto index = folder / "model.safetensors.index.json";
    if (isFile(index)) {
        try {
            const auto json = foundation::JsonReading::readFile(index);
            for (const auto& [tensor, file] : json.at("weight_map").items()) {
                if (!file.is_string() || !plainComponent(file.get<std::string>()) || !isFile(folder / file.get<std::string>())) {
                    return false;
                }
            }
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".safetensors" && entry.is_regular_file(error)) return true;
    }
    return false;
}

// Keeps two loaders (say the model manager and the provider) from writing one repository at once.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder) {
        fd_ = ::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

void logNotice(foundation::LogSink::Type type, const std::string& message) {
    foundation::LogSink::write(type, "Murmly", "HubClient", message);
}

}  // namespace

HubClient::HubClient(std::filesystem::path cacheRoot, std::shared_ptr<foundation::HttpClient> http)
    : cacheRoot_(std::move(cacheRoot)),
      hub_(std::make_shared<const foundation::ModelHub>(http ? std::move(http)
                                                       : std::make_shared<foundation::HttpClient>(proxySettings()),
                                                  logNotice)) {}

HubClient::~HubClient() = default;

HubClient& HubClient::shared() {
    static HubClient client(foundation::FileLocations::caches() / "models");
    return client;
}

std::string HubClient::baseURL() {
    return foundation::ModelHub::baseURL();
}

void HubClient::setBaseURL(std::string url) {
    foundation::ModelHub::setBaseURL(std::move(url));
}

std::optional<std::string> HubClient::token() {
    return foundation::ModelHub::token();
}

foundation::ProxySettings HubClient::proxySettings() {
    const auto proxies = foundation::ModelHub::environmentProxies(logNotice);
    return proxies ? proxies->settings() : foundation::ProxySettings{};
}

std::filesystem::path HubClient::localFolder(const std::string& repositoryId) const {
    const auto slash = repositoryId.find('/');
    if (slash == std::string::npos || !plainComponent(repositoryId.substr(0, slash)) ||
        !plainComponent(repositoryId.substr(slash + 1))) {
        throw LanguageModelError(LanguageModelError::Kind::invalidRepository,
                                 "\"" + repositoryId + "\" is not of the form owner/name");
    }
    return cacheRoot_ / repositoryId.substr(0, slash) / repositoryId.substr(slash + 1);
}

std::filesystem::path HubClient::snapshot(const std::string& repositoryId, const std::string& revision,
                                          const std::vector<std::string>& patterns, const Progress& progress,
                                          std::stop_token stop) {
    const auto folder = localFolder(repositoryId);
    if (!plainComponent(revision)) {
        throw LanguageModelError(LanguageModelError::Kind::invalidRepository, "revision \"" + revision + "\"");
    }
    if (isComplete(folder)) return folder;

    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw downloadFailed("cannot create " + folder.string() + ": " + error.message());
    FolderLock lock(folder);
    if (isComplete(folder)) return folder;  // another loader finished while this one waited

    const std::string listingURL = foundation::ModelHub::listingURL(repositoryId, revision);
    std::optional<std::vector<foundation::ModelHub::ListingEntry>> listing;
    try {
        listing = hub_->list(listingURL, stop);
    } catch (const foundation::HttpError& e) {
        throw downloadFailed(listingURL + ": " + e.description());
    } catch (const foundation::JsonReadingError& e) {
        throw downloadFailed(listingURL + " did not answer with a file list: " + e.what());
    }
    if (!listing) throw downloadFailed(listingURL + " did not answer with a file list");

    std::vector<foundation::ModelHub::ListingEntry> wanted;
    for (auto& entry : *listing) {
        // Only plain top-level names: a listed path can never reach outside the repository folder.
        if (entry.isDirectory || !plainComponent(entry.path) || entry.path.front() == '.') continue;
        bool matches = false;
        for (const auto& pattern : patterns) matches = matches || ::fnmatch(pattern.c_str(), entry.path.c_str(), 0) == 0;
        if (matches) wanted.push_back(std::move(entry));
    }

    std::size_t done = 0;
    for (const auto& entry : wanted) {
        const auto destination = folder / entry.path;
        const bool present = isFile(destination) &&
                             (!entry.size || std::filesystem::file_size(destination, error) == *entry.size);
        if (!present) {
            const std::string url =
                foundation::ModelHub::fileURL(repositoryId, revision, foundation::ModelHub::encodedPath(entry.path));
            try {
                hub_->fetch(url, destination, {.expectedSize = entry.size}, stop);
            } catch (const foundation::HttpError& e) {
                throw downloadFailed(entry.path + " from " + url + ": " + e.description());
            }
        }
        ++done;
        if (progress) progress(done, wanted.size());
    }
    return folder;
}

}  // namespace languagemodel
