#include "Platform/LanguageModel/HubClient.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileLocations.hpp"
#include "Platform/Foundation/HttpClient.hpp"
#include "Platform/Foundation/LogSink.hpp"
#include "Platform/LanguageModel/LanguageModelError.hpp"

namespace languagemodel {
namespace {

constexpr const char* publicHub = "https://huggingface.co";
constexpr std::chrono::milliseconds requestTimeout{1800 * 1000};

std::mutex baseMutex;
std::optional<std::string> baseOverride;

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool plainComponent(const std::string& text) {
    if (text.empty() || text == "." || text == ".." || text.size() > 200) return false;
    for (const char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

std::string percentEncoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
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
            std::ifstream stream(index);
            const auto json = nlohmann::json::parse(stream);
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

}  // namespace

HubClient::HubClient(std::filesystem::path cacheRoot, std::shared_ptr<foundation::HttpClient> http)
    : cacheRoot_(std::move(cacheRoot)),
      http_(http ? std::move(http) : std::make_shared<foundation::HttpClient>(proxySettings())) {}

HubClient::~HubClient() = default;

HubClient& HubClient::shared() {
    static HubClient client(foundation::FileLocations::caches() / "models");
    return client;
}

std::string HubClient::baseURL() {
    {
        std::lock_guard lock(baseMutex);
        if (baseOverride) return *baseOverride;
    }
    if (auto value = environment("REGISTRY_URL")) return *value;
    if (auto value = environment("MODEL_REGISTRY_URL")) return *value;
    return publicHub;
}

void HubClient::setBaseURL(std::string url) {
    std::lock_guard lock(baseMutex);
    baseOverride = std::move(url);
}

std::optional<std::string> HubClient::token() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        if (auto value = environment(name)) return value;
    }
    return std::nullopt;
}

foundation::ProxySettings HubClient::proxySettings() {
    static const std::regex hostAndPort(R"(^(?:[A-Za-z][A-Za-z0-9+.-]*://)?(?:[^@/]*@)?(\[[^\]]+\]|[^:/\[\]]+):(\d+)(?:/.*)?$)");
    foundation::ProxySettings settings;
    auto read = [&](const char* variable, const char* label) -> std::optional<std::string> {
        const auto value = environment(variable);
        if (!value) return std::nullopt;
        if (!std::regex_match(*value, hostAndPort)) {
            foundation::LogSink::write(foundation::LogSink::Type::default_, "Murmly", "HubClient",
                                       std::string("Invalid ") + label + " proxy URL: " + *value);
            return std::nullopt;
        }
        return value;
    };
    settings.https = read("https_proxy", "HTTPS");
    settings.http = read("http_proxy", "HTTP");
    return settings;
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

    const std::string base = baseURL();
    auto request = [&](const std::string& url) {
        foundation::HttpRequest r;
        r.url = url;
        r.timeout = requestTimeout;
        if (const auto bearer = token()) r.headers.emplace_back("Authorization", "Bearer " + *bearer);
        return r;
    };

    const std::string listingURL = base + "/api/models/" + repositoryId + "/tree/" + revision;
    nlohmann::json listing;
    try {
        const auto response = http_->send(request(listingURL), stop);
        if (response.statusCode < 200 || response.statusCode > 299) {
            throw downloadFailed(listingURL + " answered HTTP " + std::to_string(response.statusCode));
        }
        listing = nlohmann::json::parse(response.body);
    } catch (const foundation::HttpError& e) {
        throw downloadFailed(listingURL + ": " + e.description());
    } catch (const nlohmann::json::exception& e) {
        throw downloadFailed(listingURL + " did not answer with a file list: " + e.what());
    }
    if (!listing.is_array()) throw downloadFailed(listingURL + " did not answer with a file list");

    struct Entry {
        std::string name;
        std::optional<std::uint64_t> size;
    };
    std::vector<Entry> wanted;
    for (const auto& item : listing) {
        if (!item.is_object() || item.value("type", "file") != "file" || !item.contains("path") || !item["path"].is_string()) continue;
        const auto name = item["path"].get<std::string>();
        // Only plain top-level names: a listed path can never reach outside the repository folder.
        if (!plainComponent(name) || name.front() == '.') continue;
        bool matches = false;
        for (const auto& pattern : patterns) matches = matches || ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
        if (!matches) continue;
        std::optional<std::uint64_t> size;
        if (item.contains("size") && item["size"].is_number_unsigned()) size = item["size"].get<std::uint64_t>();
        wanted.push_back({name, size});
    }

    std::size_t done = 0;
    for (const auto& entry : wanted) {
        const auto destination = folder / entry.name;
        const bool present = isFile(destination) &&
                             (!entry.size || std::filesystem::file_size(destination, error) == *entry.size);
        if (!present) {
            const std::string url = base + "/" + repositoryId + "/resolve/" + revision + "/" + percentEncoded(entry.name);
            try {
                http_->download(request(url), destination, {}, stop);
            } catch (const foundation::HttpError& e) {
                throw downloadFailed(entry.name + " from " + url + ": " + e.description());
            }
            if (entry.size && std::filesystem::file_size(destination, error) != *entry.size) {
                std::filesystem::remove(destination, error);
                throw downloadFailed(entry.name + " arrived with another size than the listing gave");
            }
        }
        ++done;
        if (progress) progress(done, wanted.size());
    }
    return folder;
}

}  // namespace languagemodel
