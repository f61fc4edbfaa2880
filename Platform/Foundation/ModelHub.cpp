#include "Platform/Foundation/ModelHub.hpp"
#include "Platform/Foundation/JsonReading.hpp"

#include "Platform/Foundation/HubAddress.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace foundation {

namespace fs = std::filesystem;

namespace {

std::mutex overrideMutex;
std::optional<std::string>& baseURLOverride() {
    static std::optional<std::string> value;
    return value;
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

std::string proxyAddress(const ModelHub::ProxyEntry& entry) {
    const bool ipv6 = entry.host.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + entry.host + "]" : entry.host) + ":" + std::to_string(entry.port);
}

}  // namespace

ModelHub::SizeMismatch::SizeMismatch(std::uint64_t received, std::uint64_t expected)
    : HttpError(Kind::incompleteBody,
                "received " + std::to_string(received) + " of the " + std::to_string(expected) + " bytes listed") {}

ProxySettings ModelHub::Proxies::settings() const {
    ProxySettings result;
    if (https) {
        result.https = proxyAddress(*https);
    }
    if (http) {
        result.http = proxyAddress(*http);
    }
    return result;
}

std::string ModelHub::baseURL() {
    {
        std::lock_guard lock(overrideMutex);
        if (baseURLOverride()) {
            return *baseURLOverride();
        }
    }
    if (auto value = environment("REGISTRY_URL")) {
        return *value;
    }
    if (auto value = environment("MODEL_REGISTRY_URL")) {
        return *value;
    }
    return publicHubURL;
}

void ModelHub::setBaseURL(std::string url) {
    std::lock_guard lock(overrideMutex);
    baseURLOverride() = std::move(url);
}

std::optional<std::string> ModelHub::token() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        if (auto value = environment(name)) {
            return value;
        }
    }
    return std::nullopt;
}

bool ModelHub::isSecureOrLoopback(const std::string& url) {
    const auto address = HubAddress::parse(url);
    return address && (address->scheme == "https" || address->isLoopback());
}

std::string ModelHub::encodedPath(std::string_view path) {
    static constexpr std::string_view allowed = "!$&'()*+,-./:;=@_~";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(path.size());
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        if (alnum || allowed.find(c) != std::string_view::npos) {
            result.push_back(c);
        } else {
            result.push_back('%');
            result.push_back(hex[u >> 4]);
            result.push_back(hex[u & 0x0f]);
        }
    }
    return result;
}

std::optional<ModelHub::ProxyEntry> ModelHub::proxyEntry(const std::string& value) {
    const auto address = HubAddress::parse(value);
    if (!address || !address->port) {
        return std::nullopt;
    }
    return ProxyEntry{address->host, *address->port};
}

std::optional<ModelHub::Proxies> ModelHub::environmentProxies(const Notice& notice) {
    const auto read = [&](const char* variable, const std::string& label) -> std::optional<ProxyEntry> {
        const auto value = environment(variable);
        if (!value) {
            return std::nullopt;
        }
        auto entry = proxyEntry(*value);
        if (notice) {
            if (entry) {
                notice(LogSink::Type::info,
                       "Configured " + label + " proxy: " + entry->host + ":" + std::to_string(entry->port));
            } else {
                // Proxy addresses often carry a password: never log it.
                notice(LogSink::Type::default_, "Invalid " + label + " proxy URL: " + HubAddress::redacted(*value));
            }
        }
        return entry;
    };
    Proxies proxies;
    proxies.https = read("https_proxy", "HTTPS");
    proxies.http = read("http_proxy", "HTTP");
    if (!proxies.https && !proxies.http) {
        return std::nullopt;
    }
    return proxies;
}

ModelHub::ModelHub(std::shared_ptr<const HttpClient> http, Notice notice)
    : http_(std::move(http)), notice_(std::move(notice)), tokenWithheldReported_(std::make_shared<std::atomic<bool>>(false)) {
    if (!http_) {
        const auto proxies = environmentProxies(notice_);
        http_ = std::make_shared<const HttpClient>(proxies ? proxies->settings() : ProxySettings{});
    }
}

HttpRequest ModelHub::request(const std::string& url, std::chrono::milliseconds timeout) const {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.timeout = timeout;
    if (const auto bearer = token()) {
        if (isSecureOrLoopback(url)) {
            request.headers.emplace_back("Authorization", "Bearer " + *bearer);
        } else if (notice_ && !tokenWithheldReported_->exchange(true)) {
            const auto address = HubAddress::parse(url);
            notice_(LogSink::Type::default_, "Not sending the access token over an unencrypted connection to " +
                                                 (address ? address->host : std::string("an unknown host")));
        }
    }
    return request;
}

std::string ModelHub::modelsApiURL(std::string_view repository, std::string_view path) {
    std::string url = baseURL();
    url.append("/api/models/").append(repository).append("/").append(path);
    return url;
}

std::string ModelHub::listingPath(std::string_view revision, std::string_view folder) {
    std::string path = "tree/";
    path.append(revision);
    if (!folder.empty()) path.append("/").append(folder);
    return path;
}

std::string ModelHub::listingURL(std::string_view repository, std::string_view revision, std::string_view folder) {
    return modelsApiURL(repository, listingPath(revision, folder));
}

std::string ModelHub::fileURL(std::string_view repository, std::string_view revision, std::string_view path) {
    std::string url = baseURL();
    url.append("/").append(repository).append("/resolve/").append(revision).append("/").append(path);
    return url;
}

std::optional<std::vector<ModelHub::ListingEntry>> ModelHub::list(const std::string& url, std::stop_token stop,
                                                                  ListingStatus status) const {
    const HttpResponse response = http_->send(request(url), std::move(stop));
    if (status == ListingStatus::mustSucceed && (response.statusCode < 200 || response.statusCode > 299)) {
        throw HttpError(HttpError::Kind::badStatus,
                        url + " answered HTTP " + std::to_string(response.statusCode), response.statusCode);
    }
    const nlohmann::json body = JsonReading::parse(response.body, url);
    if (!body.is_array()) {
        return std::nullopt;
    }
    for (const auto& item : body) {
        if (!item.is_object()) {
            return std::nullopt;
        }
    }
    std::vector<ListingEntry> entries;
    for (const auto& item : body) {
        const auto pathIt = item.find("path");
        const auto typeIt = item.find("type");
        if (pathIt == item.end() || typeIt == item.end() || !pathIt->is_string() || !typeIt->is_string()) {
            continue;
        }
        const auto& type = typeIt->get_ref<const std::string&>();
        if (type != "directory" && type != "file") {
            continue;
        }
        ListingEntry entry;
        entry.path = pathIt->get<std::string>();
        entry.isDirectory = type == "directory";
        const auto sizeIt = item.find("size");
        if (!entry.isDirectory && sizeIt != item.end() && sizeIt->is_number_integer() &&
            sizeIt->get<std::int64_t>() >= 0) {
            entry.size = sizeIt->get<std::uint64_t>();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

fs::path ModelHub::partialPath(const fs::path& destination) {
    return destination.parent_path() / ("." + destination.filename().string() + ".partial");
}

void ModelHub::fetch(const std::string& url, const fs::path& destination, const Transfer& transfer,
                     std::stop_token stop) const {
    // A name of its own, so that two fetches of one file at once do not share it; the bytes an
    // earlier fetch kept are taken over by renaming, which only one fetch can win.
    const fs::path staging = TemporaryFile::siblingPath(destination, ".download");
    const fs::path kept = partialPath(destination);
    struct RemoveStaging {
        const fs::path& path;
        ~RemoveStaging() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } removeStaging{staging};
    std::error_code noPartial;
    fs::rename(kept, staging, noPartial);

    HttpRequest request = this->request(url, transfer.timeout);
    request.stallTimeout = transfer.stallTimeout;
    try {
        try {
            http_->resume(request, staging, transfer.progress, stop);
        } catch (const HttpError& error) {
            // The kept bytes do not fit what the server has now (a range it cannot serve, one
            // that starts elsewhere): they are dropped and the file is fetched whole, once.
            std::error_code sizeError;
            const bool hadPartial = !noPartial && fs::file_size(staging, sizeError) > 0 && !sizeError;
            if (!hadPartial || error.kind() != HttpError::Kind::badStatus ||
                (error.statusCode() != 416 && error.statusCode() != 206)) {
                throw;
            }
            std::error_code ignored;
            fs::remove(staging, ignored);
            http_->resume(request, staging, transfer.progress, stop);
        }
    } catch (const HttpError& error) {
        // Broken off in the middle of the file: keep what arrived for the next fetch. A stop is
        // the caller giving up, and any other failure says nothing about the bytes.
        const bool brokenOff = error.kind() == HttpError::Kind::timedOut || error.kind() == HttpError::Kind::io ||
                               error.kind() == HttpError::Kind::incompleteBody;
        std::error_code sizeError;
        if (brokenOff && !stop.stop_requested() && fs::file_size(staging, sizeError) > 0 && !sizeError) {
            std::error_code ignored;
            fs::rename(staging, kept, ignored);
        }
        throw;
    }

    if (transfer.expectedSize) {
        std::error_code error;
        const auto received = fs::file_size(staging, error);
        if (error || received != *transfer.expectedSize) {
            throw SizeMismatch(error ? 0 : received, *transfer.expectedSize);
        }
    }
    if (transfer.verify) {
        transfer.verify(staging);
    }
    std::error_code ignored;
    fs::remove_all(destination, ignored);
    fs::rename(staging, destination);
}

}  // namespace foundation
