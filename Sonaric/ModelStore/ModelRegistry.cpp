#include "Sonaric/ModelStore/ModelRegistry.hpp"

#include "Sonaric/ModelStore/HubAddress.hpp"

#include <cstdlib>
#include <mutex>

namespace sonaric {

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

std::string checkedAddress(std::string text) {
    if (!HubAddress::isWellFormed(text)) {
        throw ModelRegistry::Error(std::move(text));
    }
    return text;
}

/// The entry of one proxy variable, or nothing (logged) when its value names no host and port.
std::optional<ModelRegistry::ProxyEntry> proxyEntry(const std::string& value, const std::string& label) {
    const auto address = HubAddress::parse(value);
    if (!address || !address->port) {
        // Proxy addresses often carry a password: never log it.
        ModelRegistry::logger().warning("Invalid " + label + " proxy URL: " + HubAddress::redacted(value));
        return std::nullopt;
    }
    ModelRegistry::logger().info("Configured " + label + " proxy: " + address->host + ":" +
                                 std::to_string(*address->port));
    return ModelRegistry::ProxyEntry{address->host, *address->port};
}

std::string proxyAddress(const ModelRegistry::ProxyEntry& entry) {
    const bool ipv6 = entry.host.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + entry.host + "]" : entry.host) + ":" + std::to_string(entry.port);
}

}  // namespace

ModelRegistry::Error::Error(std::string text)
    : std::runtime_error("Invalid URL construction: " + text), text_(std::move(text)) {}

foundation::ProxySettings ModelRegistry::ProxyConfiguration::settings() const {
    foundation::ProxySettings result;
    if (https) {
        result.https = proxyAddress(*https);
    }
    if (http) {
        result.http = proxyAddress(*http);
    }
    return result;
}

std::string ModelRegistry::baseURL() {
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

void ModelRegistry::setBaseURL(std::string url) {
    std::lock_guard lock(overrideMutex);
    baseURLOverride() = std::move(url);
}

std::string ModelRegistry::apiModelsURL(const std::string& repository, const std::string& path) {
    return checkedAddress(baseURL() + "/api/models/" + repository + "/" + path);
}

std::string ModelRegistry::resolveURL(const std::string& repository, const std::string& path) {
    return checkedAddress(baseURL() + "/" + repository + "/resolve/main/" + path);
}

std::optional<ModelRegistry::ProxyConfiguration> ModelRegistry::proxyConfiguration() {
    ProxyConfiguration configuration;
    if (auto value = environment("https_proxy")) {
        configuration.https = proxyEntry(*value, "HTTPS");
    }
    if (auto value = environment("http_proxy")) {
        configuration.http = proxyEntry(*value, "HTTP");
    }
    if (!configuration.https && !configuration.http) {
        return std::nullopt;
    }
    return configuration;
}

const AppLogger& ModelRegistry::logger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

}  // namespace sonaric
