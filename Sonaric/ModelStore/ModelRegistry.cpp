#include "Sonaric/ModelStore/ModelRegistry.hpp"

#include "Sonaric/ModelStore/HubAddress.hpp"

namespace sonaric {

namespace {

std::string checkedAddress(std::string text) {
    if (!HubAddress::isWellFormed(text)) {
        throw ModelRegistry::Error(std::move(text));
    }
    return text;
}

}  // namespace

ModelRegistry::Error::Error(std::string text)
    : CaseError(Case::invalidURL, "Invalid URL construction: " + text), text_(std::move(text)) {}

std::string ModelRegistry::baseURL() {
    return foundation::ModelHub::baseURL();
}

void ModelRegistry::setBaseURL(std::string url) {
    foundation::ModelHub::setBaseURL(std::move(url));
}

std::string ModelRegistry::apiModelsURL(const std::string& repository, const std::string& path) {
    return checkedAddress(foundation::ModelHub::modelsApiURL(repository, path));
}

std::string ModelRegistry::listingURL(const std::string& repository, const std::string& folder) {
    return checkedAddress(foundation::ModelHub::listingURL(repository, revision, folder));
}

std::string ModelRegistry::resolveURL(const std::string& repository, const std::string& path) {
    return checkedAddress(foundation::ModelHub::fileURL(repository, revision, path));
}

std::optional<ModelRegistry::ProxyConfiguration> ModelRegistry::proxyConfiguration() {
    return foundation::ModelHub::environmentProxies(noticesTo(logger()));
}

foundation::ModelHub::Notice ModelRegistry::noticesTo(const AppLogger& logger) {
    return [logger](foundation::LogSink::Type type, const std::string& message) {
        if (type == foundation::LogSink::Type::info) {
            logger.info(message);
        } else {
            logger.warning(message);
        }
    };
}

const AppLogger& ModelRegistry::logger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

}  // namespace sonaric
