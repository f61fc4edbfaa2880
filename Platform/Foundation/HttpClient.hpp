#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace foundation {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /// Limit for the whole request, from connecting to the last byte of the body; zero means none.
    std::chrono::milliseconds timeout{60000};
    /// Limit for a silence: no byte of the answer (headers or body) for this long ends the
    /// request with HttpError `timedOut`, however long the whole request may take; zero means none.
    std::chrono::milliseconds stallTimeout{0};
    /// Requests that carry a secret in their headers turn this off, so that the secret can never
    /// be replayed to whatever host a redirect names.
    bool followRedirects = true;
    /// Redirects may lead only to https addresses, even from a plain http request. (A secure
    /// request is never redirected to plain http in any case.)
    bool httpsRedirectsOnly = false;
    /// The most body bytes accepted from the server. A larger body ends the transfer at once,
    /// without being kept, with HttpError `bodyTooLarge`; an announced Content-Length above the
    /// limit ends it before any of the body is read. Absent means no limit.
    std::optional<std::uint64_t> maximumBodySize;
};

struct HttpResponse {
    long statusCode = 0;
    /// Header fields of the final response (after redirects), in the order received.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    /// The first field with this name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

enum class HttpErrorKind {
    timedOut,
    cannotConnect,
    cancelled,
    tooManyRedirects,
    badUrl,
    io,
    badStatus,       ///< download only: the server answered with a status outside 2xx
    incompleteBody,  ///< download only: fewer or more bytes than the Content-Length announced
    bodyTooLarge,    ///< the body is larger than the request's `maximumBodySize`
    headersTooLarge, ///< a header line of the reply is longer than the transfer accepts (100 KB), or its
                     ///< header fields (with those of the redirects before it) take more than 256 KB
    trailerTooLarge, ///< the trailer of the reply (the header fields after a chunked body) has a line
                     ///< longer than the transfer accepts (about 4 KB), or it takes the header lines
                     ///< beyond 256 KB in all
    other,
};

/// A request that did not produce a response. A response with any status code is not an error
/// for `send`; `download` adds `badStatus` and `incompleteBody` because it must judge the file.
class HttpError : public CaseError<HttpErrorKind> {
public:
    using Kind = HttpErrorKind;

    HttpError(Kind kind, std::string message, long statusCode = 0);

    Kind kind() const noexcept { return errorCase(); }
    /// The status code for `badStatus`, otherwise 0.
    long statusCode() const noexcept { return statusCode_; }

private:
    long statusCode_;
};

/// Proxies to use instead of the environment's (http_proxy, https_proxy, no_proxy).
/// An absent entry means a direct connection for that scheme. The proxy is chosen by the scheme
/// of the request's address and kept for the redirects that follow.
struct ProxySettings {
    std::optional<std::string> http;
    std::optional<std::string> https;
};

/// Blocking HTTP(S) over libcurl. Safe to use from several threads at once: every call has its
/// own connection state. Redirects are followed (at most 10, http and https only) and server
/// certificates are always verified.
class HttpClient {
public:
    using Progress = std::function<void(std::uint64_t received, std::uint64_t expectedOrZero)>;

    /// Without settings, libcurl's usual environment variables choose the proxy.
    explicit HttpClient(std::optional<ProxySettings> proxies = std::nullopt);

    /// Throws HttpError when no response arrives (time-out, connection refused, cancellation...).
    HttpResponse send(const HttpRequest& request, std::stop_token stop = {}) const;

    /// Streams the body into a temporary file beside `destination`, reporting progress (at most
    /// about ten times a second, and once at the end), then checks that the status is 2xx and,
    /// when the server gave a Content-Length, that exactly that many bytes arrived, and renames the
    /// file into place. On any failure the temporary file is removed, `destination` is left as it
    /// was and HttpError is thrown. The returned response has an empty body.
    HttpResponse download(const HttpRequest& request, const std::filesystem::path& destination,
                          Progress progress = {}, std::stop_token stop = {}) const;

    /// Streams the body onto the end of `partial` (created when missing). When `partial` already
    /// holds bytes, only the rest is asked for ("Range: bytes=<size>-"); a server that answers
    /// 200 instead sends the whole file, which then replaces what `partial` held, and a 206 whose
    /// range does not start where `partial` ends is refused (badStatus). The rest is asked for
    /// only if the file is still the one the bytes came from: the request carries If-Range with
    /// the validator (strong ETag, else Last-Modified) of the reply that began `partial`, kept
    /// with the file, so that a server whose file changed sends it whole (200); a 206 whose ETag
    /// differs is refused (badStatus). Checks the status and the
    /// Content-Length like `download`. On failure `partial` keeps every byte that arrived, so that
    /// a later call can continue it; nothing is renamed. Progress counts the bytes of the whole
    /// file, the ones `partial` held included.
    HttpResponse resume(const HttpRequest& request, const std::filesystem::path& partial, Progress progress = {},
                        std::stop_token stop = {}) const;

private:
    std::optional<ProxySettings> proxies_;
};

}  // namespace foundation
