#include "Platform/SoftwareUpdate/FeedReader.hpp"

#include "Platform/SoftwareUpdate/UpdateError.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

namespace softwareupdate {
namespace {

struct UrlParts {
    std::string scheme;
    std::string host;
};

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

struct Transfer {
    std::string body;
    bool tooLarge = false;
    std::stop_token stop;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer.body.size() + bytes > FeedReader::maximumFeedSize) {
        transfer.tooLarge = true;
        return 0;  // a short count ends the transfer
    }
    transfer.body.append(data, bytes);
    return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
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
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) throw UpdateError(UpdateError::Kind::unreachable, "cannot create a request");
    Transfer transfer;
    transfer.stop = stop;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long long>(timeout_.count(), 15000)));
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maximumFeedSize));
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Murmly");
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode result = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (stop.stop_requested() || result == CURLE_ABORTED_BY_CALLBACK) {
        throw UpdateError(UpdateError::Kind::cancelled, url);
    }
    if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        throw UpdateError(UpdateError::Kind::feedTooLarge, std::to_string(maximumFeedSize / 1024) + " KB");
    }
    if (result != CURLE_OK) {
        throw UpdateError(UpdateError::Kind::unreachable, errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result));
    }
    if (status != 200) throw UpdateError(UpdateError::Kind::badStatus, std::to_string(status));
    return std::move(transfer.body);
}

}  // namespace softwareupdate
