#include "Platform/SoftwareUpdate/FeedReader.hpp"

#include "Platform/Foundation/HttpClient.hpp"
#include "Platform/SoftwareUpdate/UpdateError.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

namespace softwareupdate {
namespace {

struct UrlParts {
    std::string scheme;
    std::string host;
};

// Parsed by libcurl's own parser, so that the address judged here is the one the request goes to.
std::optional<UrlParts> partsOf(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle) return std::nullopt;
    std::string text(url);
    // Without a default scheme: an address must name its scheme.
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
        std::string result(value);
        curl_free(value);
        return result;
    };
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    std::transform(scheme->begin(), scheme->end(), scheme->begin(), [](unsigned char c) { return std::tolower(c); });
    std::transform(host->begin(), host->end(), host->begin(), [](unsigned char c) { return std::tolower(c); });
    return UrlParts{*scheme, *host};
}

bool isLoopbackHost(const std::string& host) {
    return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

}  // namespace

bool FeedReader::isAllowedURL(std::string_view url) {
    if (url.size() > 2000) return false;
    auto parts = partsOf(url);
    if (!parts) return false;
    return parts->scheme == "https" || (parts->scheme == "http" && isLoopbackHost(parts->host));
}

std::string FeedReader::fetch(const std::string& url, std::stop_token stop) const {
    if (!isAllowedURL(url)) throw UpdateError(UpdateError::Kind::invalidFeedURL, url);

    foundation::HttpRequest request;
    request.url = url;
    request.timeout = timeout_;
    request.httpsRedirectsOnly = true;
    request.maximumBodySize = maximumFeedSize;

    foundation::HttpResponse response;
    try {
        response = foundation::HttpClient().send(request, stop);
    } catch (const foundation::HttpError& error) {
        switch (error.kind()) {
        case foundation::HttpError::Kind::cancelled: throw UpdateError(UpdateError::Kind::cancelled, url);
        case foundation::HttpError::Kind::bodyTooLarge:
            throw UpdateError(UpdateError::Kind::feedTooLarge, std::to_string(maximumFeedSize / 1024) + " KB");
        default: throw UpdateError(UpdateError::Kind::unreachable, error.what());
        }
    }
    // A stop that came as the answer arrived still ends the check unreported.
    if (stop.stop_requested()) throw UpdateError(UpdateError::Kind::cancelled, url);
    if (response.statusCode != 200) {
        throw UpdateError(UpdateError::Kind::badStatus, std::to_string(response.statusCode));
    }
    return std::move(response.body);
}

}  // namespace softwareupdate
