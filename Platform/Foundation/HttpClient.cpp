#include "Platform/Foundation/HttpClient.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>

#include <sys/xattr.h>
#include <unistd.h>

namespace foundation {

namespace {

constexpr long maxRedirects = 10;
/// The most bytes the header lines of one transfer may take: the reply's header fields and its
/// trailer (the fields after a chunked body) together, with those of the interim and redirect
/// responses before it. Below libcurl's own bound for the header fields (300 KB), so that a reply
/// beyond it is told in this client's words; libcurl bounds a trailer only line by line.
constexpr std::size_t maxHeaderBytes = std::size_t{256} << 10;
constexpr auto progressInterval = std::chrono::milliseconds(100);

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

/// The address without credentials or query, so that error messages never carry a token.
std::string displayUrl(const std::string& url) {
    std::string shown = url.substr(0, url.find_first_of("?#"));
    auto scheme = shown.find("://");
    auto hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    auto at = shown.find('@', hostStart);
    auto slash = shown.find('/', hostStart);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
        shown.erase(hostStart, at + 1 - hostStart);
    }
    return shown;
}

HttpError::Kind kindFor(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpError::Kind::timedOut;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpError::Kind::cannotConnect;
    case CURLE_ABORTED_BY_CALLBACK: return HttpError::Kind::cancelled;
    case CURLE_TOO_MANY_REDIRECTS: return HttpError::Kind::tooManyRedirects;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return HttpError::Kind::badUrl;
    case CURLE_PARTIAL_FILE: return HttpError::Kind::incompleteBody;
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return HttpError::Kind::io;
    default: return HttpError::Kind::other;
    }
}

/// What one transfer collects. The body goes to `sink`, which returns false to abort.
struct Transfer {
    HttpResponse response;
    std::function<bool(std::string_view)> sink;
    std::exception_ptr failure;  // an exception thrown by the sink, rethrown after the transfer
    std::optional<std::uint64_t> maximumBodySize;
    std::uint64_t received = 0;
    bool tooLarge = false;
    /// The bytes of the header lines so far, the trailer's included (counted for the whole
    /// transfer: a trailer line that looks like a status line must not start the count again).
    std::size_t headerBytes = 0;
    /// Whether its header fields, or its trailer, went beyond maxHeaderBytes.
    bool headerFieldsTooLarge = false;
    /// Whether the reply's headers are being read: from the start, and from each status line to
    /// the empty line that ends its header fields.
    bool inHeaders = true;
    /// Whether body bytes came since the last header fields ended (libcurl delivers none of an
    /// interim or a followed redirect response).
    bool bodyArrived = false;
    /// Whether a trailer is being read: from a line after the header fields that starts no new
    /// response (a field, or any line once body bytes came), to the empty line that ends it.
    bool inTrailer = false;
    /// When the last byte of the answer arrived (or the request began): a stall is measured from it.
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
};

bool isChunked(const HttpResponse& response) {
    const std::string coding = response.header("Transfer-Encoding").value_or("");
    for (std::size_t at = 0; at < coding.size(); ++at) {
        if (startsWithIgnoringCase(std::string_view(coding).substr(at), "chunked")) return true;
    }
    return false;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.lastActivity = std::chrono::steady_clock::now();
    std::string_view line(data, size * count);
    const bool endOfFields = line == "\r\n" || line == "\n";
    if (!transfer.inHeaders && !transfer.inTrailer && !endOfFields) {
        // A trailer line that looks like a status line starts no new response.
        transfer.inTrailer = transfer.bodyArrived || !startsWithIgnoringCase(line, "HTTP/");
    }
    const bool statusLine = !transfer.inTrailer && startsWithIgnoringCase(line, "HTTP/");
    if (statusLine) transfer.inHeaders = true;
    transfer.headerBytes += line.size();
    if (transfer.headerBytes > maxHeaderBytes) {
        // Every line would be kept: a trailer of millions of short fields would take gigabytes.
        transfer.headerFieldsTooLarge = true;
        return 0;  // any short count makes libcurl stop
    }
    if (endOfFields) {
        transfer.inHeaders = false;
        transfer.inTrailer = false;
        transfer.bodyArrived = false;
    } else if (statusLine) {
        // A new status line: an interim (100 Continue) or redirect response came before.
        transfer.response.headers.clear();
        // Known before the body arrives, so that a sink can judge what it is given.
        transfer.response.statusCode = 0;
        if (auto space = line.find(' '); space != std::string_view::npos) {
            std::from_chars(line.data() + space + 1, line.data() + line.size(), transfer.response.statusCode);
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        transfer.response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                               std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.lastActivity = std::chrono::steady_clock::now();
    transfer.bodyArrived = true;
    transfer.received += size * count;
    if (transfer.maximumBodySize && transfer.received > *transfer.maximumBodySize) {
        transfer.tooLarge = true;
        return 0;
    }
    try {
        if (!transfer.sink(std::string_view(data, size * count))) {
            return 0;  // any short count makes libcurl stop with CURLE_WRITE_ERROR
        }
    } catch (...) {
        transfer.failure = std::current_exception();
        return 0;
    }
    return size * count;
}

template <typename T>
void setOption(CURL* easy, CURLoption option, T value) {
    CURLcode code = curl_easy_setopt(easy, option, value);
    if (code != CURLE_OK) {
        throw HttpError(HttpError::Kind::other, std::string("cannot configure the request: ") +
                                                    curl_easy_strerror(code));
    }
}

bool hasHeader(const HttpRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (equalsIgnoringCase(key, name)) {
            return true;
        }
    }
    return false;
}

HeaderList configure(CURL* easy, const HttpRequest& request, const std::optional<ProxySettings>& proxies,
                     Transfer& transfer, char* errorBuffer) {
    setOption(easy, CURLOPT_URL, request.url.c_str());
    setOption(easy, CURLOPT_NOSIGNAL, 1L);
    setOption(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    setOption(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A secure request is never redirected to plain http, nor any request that asks for that.
    setOption(easy, CURLOPT_REDIR_PROTOCOLS_STR,
              request.httpsRedirectsOnly || startsWithIgnoringCase(request.url, "https:") ? "https"
                                                                                         : "http,https");
    setOption(easy, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    setOption(easy, CURLOPT_MAXREDIRS, maxRedirects);
    setOption(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    setOption(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(0, request.timeout.count())));
    if (request.maximumBodySize) {
        // Refuses an announced Content-Length above the limit before the body is read; a body
        // without one is counted as it arrives (onBody).
        constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max());
        setOption(easy, CURLOPT_MAXFILESIZE_LARGE,
                  static_cast<curl_off_t>(std::min(*request.maximumBodySize, largest)));
    }
    setOption(easy, CURLOPT_USERAGENT, "Murmly");
    setOption(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    setOption(easy, CURLOPT_HEADERDATA, &transfer);
    setOption(easy, CURLOPT_WRITEFUNCTION, &onBody);
    setOption(easy, CURLOPT_WRITEDATA, &transfer);

    if (proxies) {
        const bool secure = startsWithIgnoringCase(request.url, "https:");
        const auto& proxy = secure ? proxies->https : proxies->http;
        // An empty proxy means a direct connection, and an empty exception list keeps
        // no_proxy from the environment out of it: explicit settings are used exactly.
        setOption(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
        setOption(easy, CURLOPT_NOPROXY, "");
    }

    const std::string& method = request.method;
    if (method == "GET") {
        setOption(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        setOption(easy, CURLOPT_NOBODY, 1L);
    } else {
        if (method != "POST") {
            setOption(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (method == "POST" || !request.body.empty()) {
            setOption(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            setOption(easy, CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    curl_slist* list = nullptr;
    auto append = [&list](const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(list);
            throw HttpError(HttpError::Kind::other, "out of memory building the request headers");
        }
        list = grown;
    };
    for (const auto& [name, value] : request.headers) {
        if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
            curl_slist_free_all(list);
            throw HttpError(HttpError::Kind::other, "invalid header field \"" + name + "\"");
        }
        // "Name;" is libcurl's way of sending a field with an empty value.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!hasHeader(request, "Expect")) {
        append("Expect:");  // no 100-continue round trip before sending a body
    }
    HeaderList headers(list);
    setOption(easy, CURLOPT_HTTPHEADER, headers.get());
    return headers;
}

/// "60 s", or "1.5 s" for a limit that is not whole seconds.
std::string describeDuration(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) {
        return std::to_string(duration.count() / 1000) + " s";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration.count()) / 1000.0);
    return text;
}

/// Runs the transfer on a multi handle so that a stop request wakes it at once.
/// Returns libcurl's result, or nullopt when the stop token ended it. Throws HttpError timedOut
/// when nothing arrived for `stallTimeout` (when not zero).
std::optional<CURLcode> perform(CURL* easy, const Transfer& transfer, std::chrono::milliseconds stallTimeout,
                                const std::string& shownUrl, std::stop_token stop) {
    MultiHandle multi(curl_multi_init());
    if (!multi) {
        throw HttpError(HttpError::Kind::other, "cannot create a transfer");
    }
    if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
        throw HttpError(HttpError::Kind::other, "cannot start the transfer");
    }
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi.get(), easy};
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });

    int running = 1;
    while (true) {
        if (stop.stop_requested()) {
            return std::nullopt;
        }
        CURLMcode code = curl_multi_perform(multi.get(), &running);
        if (code != CURLM_OK) {
            throw HttpError(HttpError::Kind::other, curl_multi_strerror(code));
        }
        if (running == 0) {
            break;
        }
        int wait = 1000;
        if (stallTimeout.count() > 0) {
            const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - transfer.lastActivity);
            if (silent >= stallTimeout) {
                throw HttpError(HttpError::Kind::timedOut,
                                "the transfer stalled: nothing arrived for " + describeDuration(stallTimeout) + " (" +
                                    shownUrl + ")");
            }
            wait = static_cast<int>(std::clamp<std::int64_t>((stallTimeout - silent).count(), 1, 1000));
        }
        code = curl_multi_poll(multi.get(), nullptr, 0, wait, nullptr);
        if (code != CURLM_OK) {
            throw HttpError(HttpError::Kind::other, curl_multi_strerror(code));
        }
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
            return message->data.result;
        }
    }
    return CURLE_OK;
}

/// Whether a transfer failed on a trailer (the header fields after a chunked body) larger than
/// libcurl keeps: it says "Out of memory in chunked-encoding", which would blame this machine for
/// the server's reply.
bool isTrailerTooLarge(CURLcode result, std::string_view error, const Transfer& transfer) {
    if (transfer.inHeaders || (result != CURLE_RECV_ERROR && result != CURLE_OUT_OF_MEMORY)) return false;
    return startsWithIgnoringCase(error, "Out of memory") && isChunked(transfer.response);
}

/// Runs a configured request and turns every failure into an HttpError.
HttpResponse run(const HttpRequest& request, const std::optional<ProxySettings>& proxies, Transfer& transfer,
                 std::stop_token stop) {
    initialiseCurlOnce();
    if (stop.stop_requested()) {
        throw HttpError(HttpError::Kind::cancelled, "the request was cancelled: " + displayUrl(request.url));
    }
    EasyHandle easy(curl_easy_init());
    if (!easy) {
        throw HttpError(HttpError::Kind::other, "cannot create a request");
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    transfer.maximumBodySize = request.maximumBodySize;
    HeaderList headers = configure(easy.get(), request, proxies, transfer, errorBuffer);

    transfer.lastActivity = std::chrono::steady_clock::now();
    std::optional<CURLcode> result = perform(easy.get(), transfer, request.stallTimeout, displayUrl(request.url), stop);
    if (transfer.failure) {
        std::rethrow_exception(transfer.failure);
    }
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &transfer.response.statusCode);
    if (!result) {
        throw HttpError(HttpError::Kind::cancelled, "the request was cancelled: " + displayUrl(request.url));
    }
    if (transfer.tooLarge || *result == CURLE_FILESIZE_EXCEEDED) {
        throw HttpError(HttpError::Kind::bodyTooLarge,
                        "the response from " + displayUrl(request.url) + " is larger than " +
                            std::to_string(request.maximumBodySize.value_or(0)) + " bytes");
    }
    // libcurl refuses a header line over 100 KB with CURLE_OUT_OF_MEMORY, whose own text ("Out of
    // memory") would blame this machine for the server's reply.
    if (transfer.inHeaders &&
        (transfer.headerFieldsTooLarge || *result == CURLE_OUT_OF_MEMORY ||
         startsWithIgnoringCase(errorBuffer, "Too large response headers"))) {
        throw HttpError(HttpError::Kind::headersTooLarge,
                        "the headers of the reply from " + displayUrl(request.url) + " are too large");
    }
    if (transfer.headerFieldsTooLarge || isTrailerTooLarge(*result, errorBuffer, transfer)) {
        throw HttpError(HttpError::Kind::trailerTooLarge,
                        "the trailer of the reply from " + displayUrl(request.url) +
                            " (the header fields after its body) is too large");
    }
    if (*result != CURLE_OK) {
        // A sink refuses the body of a response it will not keep: the caller judges the status.
        const long status = transfer.response.statusCode;
        if (*result == CURLE_WRITE_ERROR && status != 0 && (status < 200 || status > 299)) {
            return std::move(transfer.response);
        }
        std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(*result);
        throw HttpError(kindFor(*result), detail + " (" + displayUrl(request.url) + ")");
    }
    return std::move(transfer.response);
}

/// An I/O failure of the download's file, as this client reports it.
HttpError fileError(const std::string& what, const std::filesystem::filesystem_error& error) {
    return HttpError(HttpError::Kind::io, what + ": " + error.code().message());
}

std::optional<std::uint64_t> parseLength(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

HttpError::HttpError(Kind kind, std::string message, long statusCode)
    : CaseError(kind, message), statusCode_(statusCode) {}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

HttpClient::HttpClient(std::optional<ProxySettings> proxies) : proxies_(std::move(proxies)) {}

HttpResponse HttpClient::send(const HttpRequest& request, std::stop_token stop) const {
    Transfer transfer;
    transfer.sink = [&transfer](std::string_view data) {
        transfer.response.body.append(data);
        return true;
    };
    return run(request, proxies_, transfer, stop);
}

namespace {

/// Where a partial download keeps the validator of the reply its bytes came from: an extended
/// attribute, which goes with the file when it is renamed. A file system without them keeps
/// none, and the rest is then asked for without the check.
constexpr const char* validatorAttribute = "user.murmly.http-validator";

std::optional<std::string> readValidator(int fd) {
    char value[512];
    const ssize_t size = ::fgetxattr(fd, validatorAttribute, value, sizeof value);
    if (size <= 0) return std::nullopt;
    return std::string(value, static_cast<std::size_t>(size));
}

void keepValidator(int fd, const std::optional<std::string>& validator) {
    if (validator && validator->size() < 512) {
        ::fsetxattr(fd, validatorAttribute, validator->data(), validator->size(), 0);
    } else {
        ::fremovexattr(fd, validatorAttribute);
    }
}

/// What names this version of the file in an If-Range: its ETag when strong (a weak one may not
/// be used there), else its Last-Modified date.
std::optional<std::string> validatorOf(const HttpResponse& response) {
    if (auto etag = response.header("ETag"); etag && etag->size() > 1 && etag->front() == '"') return etag;
    if (auto modified = response.header("Last-Modified"); modified && !modified->empty()) return modified;
    return std::nullopt;
}

/// The body of a download, written through `write` from byte `offset` of the file on. A 200
/// answer to a request for the rest (offset > 0) carries the whole file: `restart` empties what
/// was written before. `accepted` sees a 2xx answer before its first byte is written (and may
/// refuse it by throwing). Checks the status and the Content-Length; returns the response without
/// its body. Throws HttpError.
HttpResponse receive(const HttpRequest& request, const std::optional<ProxySettings>& proxies,
                     const std::filesystem::path& shownFile, std::uint64_t offset,
                     const std::function<void(std::string_view)>& write, const std::function<void()>& restart,
                     const std::function<void(const HttpResponse&)>& accepted,
                     const HttpClient::Progress& progress, std::stop_token stop) {
    std::uint64_t received = 0;
    bool judged = false;
    auto total = [&](const HttpResponse& response) -> std::uint64_t {
        const auto length = parseLength(response.header("Content-Length"));
        return length ? offset + *length : 0;
    };
    auto lastReport = std::chrono::steady_clock::time_point{};
    const std::string shown = displayUrl(request.url);

    Transfer transfer;
    transfer.sink = [&](std::string_view data) {
        const long status = transfer.response.statusCode;
        if (status < 200 || status > 299) {
            return false;  // not the file: stop reading, the status is reported below
        }
        if (!judged) {
            judged = true;
            accepted(transfer.response);
            if (offset > 0 && status == 206) {
                // Only the rest, and only if it starts where the partial file ends.
                const auto range = transfer.response.header("Content-Range").value_or("");
                const std::string expectedStart = "bytes " + std::to_string(offset) + "-";
                if (range.compare(0, expectedStart.size(), expectedStart) != 0) {
                    throw HttpError(HttpError::Kind::badStatus,
                                    "the server sent the range \"" + range + "\" for a request from byte " +
                                        std::to_string(offset) + " of " + shown,
                                    status);
                }
            } else if (offset > 0) {
                try {
                    restart();  // the whole file after all
                } catch (const std::filesystem::filesystem_error& error) {
                    throw fileError("cannot write " + shownFile.string(), error);
                }
                offset = 0;
            }
        }
        try {
            write(data);
        } catch (const std::filesystem::filesystem_error& error) {
            throw fileError("cannot write " + shownFile.string(), error);
        }
        received += data.size();
        auto now = std::chrono::steady_clock::now();
        if (progress && now - lastReport >= progressInterval) {
            lastReport = now;
            progress(offset + received, total(transfer.response));
        }
        return true;
    };

    HttpResponse response = run(request, proxies, transfer, stop);
    if (response.statusCode < 200 || response.statusCode > 299) {
        throw HttpError(HttpError::Kind::badStatus,
                        "the server answered " + std::to_string(response.statusCode) + " for " + shown,
                        response.statusCode);
    }
    if (!judged) accepted(response);
    if (!judged && offset > 0 && response.statusCode != 206) {
        restart();  // an empty 200: the file is empty
        offset = 0;
    }
    if (auto length = parseLength(response.header("Content-Length")); length && *length != received) {
        throw HttpError(HttpError::Kind::incompleteBody, "received " + std::to_string(received) + " of " +
                                                             std::to_string(*length) + " bytes from " + shown);
    }
    if (progress) {
        progress(offset + received, total(response));
    }
    response.body.clear();
    return response;
}

}  // namespace

HttpResponse HttpClient::download(const HttpRequest& request, const std::filesystem::path& destination,
                                  Progress progress, std::stop_token stop) const {
    std::optional<TemporaryFile> file;
    try {
        file.emplace(destination, ".part");
    } catch (const std::filesystem::filesystem_error& error) {
        throw fileError("cannot create a file in " + error.path1().string(), error);
    }
    HttpResponse response = receive(request, proxies_, destination, 0, [&](std::string_view data) { file->write(data); },
                                    [] {}, [](const HttpResponse&) {}, progress, std::move(stop));
    try {
        file->commit(destination);
    } catch (const std::filesystem::filesystem_error& error) {
        throw fileError("cannot move the download to " + destination.string(), error);
    }
    return response;
}

HttpResponse HttpClient::resume(const HttpRequest& request, const std::filesystem::path& partial, Progress progress,
                                std::stop_token stop) const {
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(partial.c_str(), "ab"));
    if (!file) {
        const std::error_code code(errno, std::generic_category());
        throw fileError("cannot open " + partial.string(), std::filesystem::filesystem_error("open", partial, code));
    }
    std::error_code sizeError;
    const std::uint64_t offset = std::filesystem::file_size(partial, sizeError);
    if (sizeError) {
        throw fileError("cannot read the size of " + partial.string(),
                        std::filesystem::filesystem_error("stat", partial, sizeError));
    }
    const int fd = ::fileno(file.get());
    // What identified the file when its first bytes came: the rest is asked for only if the
    // server still has that file (If-Range), or the server sends the new one whole.
    const std::optional<std::string> validator = readValidator(fd);
    HttpRequest ranged = request;
    if (offset > 0) {
        ranged.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
        if (validator) ranged.headers.emplace_back("If-Range", *validator);
    }
    auto failed = [&](const char* what) {
        const std::error_code code(errno, std::generic_category());
        return std::filesystem::filesystem_error(what, partial, code);
    };
    auto write = [&](std::string_view data) {
        if (std::fwrite(data.data(), 1, data.size(), file.get()) != data.size()) throw failed("write");
    };
    auto restart = [&] {
        if (std::fflush(file.get()) != 0 || ::ftruncate(::fileno(file.get()), 0) != 0) throw failed("truncate");
    };
    auto accepted = [&](const HttpResponse& reply) {
        const std::optional<std::string> current = validatorOf(reply);
        if (offset > 0 && reply.statusCode == 206) {
            // A server that ignores If-Range shows the change in the ETag of the rest it sends.
            const auto etag = reply.header("ETag");
            if (validator && validator->front() == '"' && etag && *etag != *validator) {
                throw HttpError(HttpError::Kind::badStatus,
                                "the file changed on the server since its first bytes came (" + displayUrl(request.url) + ")",
                                reply.statusCode);
            }
            return;
        }
        keepValidator(fd, current);  // a new file, or the whole one again
    };
    HttpResponse response =
        receive(ranged, proxies_, partial, offset, write, restart, accepted, progress, std::move(stop));
    if (std::fflush(file.get()) != 0 || ::fsync(fd) != 0) {
        throw fileError("cannot write " + partial.string(), failed("flush"));
    }
    keepValidator(fd, std::nullopt);  // complete: nothing left to continue
    return response;
}

}  // namespace foundation
