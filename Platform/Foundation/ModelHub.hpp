#pragma once

#include "Platform/Foundation/HttpClient.hpp"
#include "Platform/Foundation/LogSink.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {

/// The one client of the model hub that every model downloader uses: where the hub is, which
/// token goes with a request and where it may travel, which proxies to use, how a repository
/// folder is listed, and how one file arrives (a staging file beside its destination, renamed
/// into place only when complete and as long as the listing said, with progress and a stop).
///
/// The hub is the address set with setBaseURL, else REGISTRY_URL, else MODEL_REGISTRY_URL, else
/// the public hub. A token from HF_TOKEN, HUGGING_FACE_HUB_TOKEN or HUGGINGFACEHUB_API_TOKEN is
/// sent as "Authorization: Bearer <token>", but only over https or to a loopback host, so that
/// it never travels in the clear. Proxies come from https_proxy and http_proxy when they name a
/// host and an explicit port; libcurl never picks its own from the environment.
///
/// Calls block and are safe from several threads at once.
class ModelHub {
public:
    /// How a hub reports what callers may want in their log: a withheld token, a proxy value that
    /// cannot be used. Messages never hold a token or a proxy password.
    using Notice = std::function<void(LogSink::Type type, const std::string& message)>;

    /// One proxy server: the host and port of an HTTP proxy.
    struct ProxyEntry {
        std::string host;
        int port = 0;
        friend bool operator==(const ProxyEntry&, const ProxyEntry&) = default;
    };

    /// The proxies by the scheme of the request.
    struct Proxies {
        std::optional<ProxyEntry> https;
        std::optional<ProxyEntry> http;

        /// The same as settings for HttpClient; a scheme without an entry connects directly.
        ProxySettings settings() const;
    };

    /// One file or folder of a listing: its path in the repository and, for a file whose listing
    /// gave a size that is not negative, that size.
    struct ListingEntry {
        std::string path;
        bool isDirectory = false;
        std::optional<std::uint64_t> size;
    };

    /// A body of another size than the listing gave (kind incompleteBody).
    class SizeMismatch : public HttpError {
    public:
        SizeMismatch(std::uint64_t received, std::uint64_t expected);
    };

    /// How one file is fetched.
    struct Transfer {
        /// The size the listing gave; a file of another size never replaces the destination.
        std::optional<std::uint64_t> expectedSize;
        HttpClient::Progress progress;
        std::chrono::milliseconds timeout = requestTimeout;
        /// A silence this long (no byte arriving) fails the fetch; what arrived is kept for the
        /// next fetch of the same destination to continue.
        std::chrono::milliseconds stallTimeout = defaultStallTimeout;
        /// Judges the complete file (at the path given) before it replaces the destination, and
        /// throws when it is not what it claims to be; the file is then discarded.
        std::function<void(const std::filesystem::path& file)> verify;
    };

    static constexpr const char* publicHubURL = "https://huggingface.co";
    static constexpr std::chrono::seconds requestTimeout{1800};
    static constexpr std::chrono::seconds defaultStallTimeout{60};

    /// Where the bytes of a fetch of `destination` that broke off (a stall, a dropped
    /// connection) wait for the next fetch: a hidden file beside it.
    static std::filesystem::path partialPath(const std::filesystem::path& destination);

    /// The override when set, else REGISTRY_URL, else MODEL_REGISTRY_URL (read afresh every time;
    /// a variable that is present wins even when empty), else the public hub. Nothing is trimmed.
    static std::string baseURL();
    /// Replaces every later base address, for the rest of the process.
    static void setBaseURL(std::string url);

    /// The first of HF_TOKEN, HUGGING_FACE_HUB_TOKEN and HUGGINGFACEHUB_API_TOKEN that is present,
    /// even when empty; nothing when none is.
    static std::optional<std::string> token();
    /// Whether `url` is https or names a loopback host: only such requests carry the token, and
    /// only from such addresses is a model file worth parsing.
    static bool isSecureOrLoopback(const std::string& url);

    /// The hub's addresses, the only place they are spelt out. Every part is taken verbatim (a
    /// file path is encoded by the caller with encodedPath); the base is baseURL() at the call.
    /// baseURL + "/api/models/" + repository + "/" + path.
    static std::string modelsApiURL(std::string_view repository, std::string_view path);
    /// A folder's listing path within a repository: "tree/" + revision, followed by "/" + folder
    /// when a folder is given.
    static std::string listingPath(std::string_view revision, std::string_view folder = {});
    /// The listing of a repository folder at `revision`: modelsApiURL of its listingPath.
    static std::string listingURL(std::string_view repository, std::string_view revision,
                                  std::string_view folder = {});
    /// One file at `revision`: baseURL + "/" + repository + "/resolve/" + revision + "/" + path.
    static std::string fileURL(std::string_view repository, std::string_view revision, std::string_view path);

    /// A path of a repository for a file address: everything outside the characters allowed in
    /// an address path percent-encoded ("/" kept).
    static std::string encodedPath(std::string_view path);

    /// A proxy value as an entry: an absolute address with a host and an explicit port.
    static std::optional<ProxyEntry> proxyEntry(const std::string& value);
    /// The proxies named by https_proxy and http_proxy (lower case only). Each usable one is
    /// reported as info ("Configured HTTPS proxy: host:port"), each other one as a warning
    /// ("Invalid HTTP proxy URL: ..." with any password hidden). Nothing when neither is usable.
    static std::optional<Proxies> environmentProxies(const Notice& notice = {});

    /// `http` defaults to a client with environmentProxies() (a direct connection without them).
    explicit ModelHub(std::shared_ptr<const HttpClient> http = nullptr, Notice notice = {});

    const HttpClient& http() const { return *http_; }

    /// A GET of `url` with `timeout` and, where it may travel, the token. A withheld token is
    /// reported once per hub.
    HttpRequest request(const std::string& url, std::chrono::milliseconds timeout = requestTimeout) const;

    /// Whether a listing's HTTP status is judged, or only its body.
    enum class ListingStatus { mustSucceed, bodyDecides };

    /// One level of a repository listing at `url`. Throws HttpError (the transfer's own failure,
    /// or badStatus with the status for an answer outside 2xx when the status must succeed, so
    /// that an error never passes for an empty listing) and JsonReadingError for a body that is not
    /// JSON, too large or too deeply nested. Nothing when the body is not an array of objects; entries without a
    /// string path and a type of "file" or "directory" are left out. Paths are as the hub gave
    /// them: callers judge them.
    std::optional<std::vector<ListingEntry>> list(const std::string& url, std::stop_token stop = {},
                                                  ListingStatus status = ListingStatus::mustSucceed) const;

    /// Fetches `url` into a staging file beside `destination`, which replaces it (file or
    /// folder) only once the body is complete, with an expected size exactly that long, and
    /// accepted by the transfer's `verify`. A fetch that broke off after some of the body (a
    /// stall, a dropped connection, a short body) keeps it at partialPath(destination); the next
    /// fetch asks only for the rest. Throws SizeMismatch, HttpError (badStatus, incompleteBody,
    /// timedOut, cancelled, ...), std::filesystem::filesystem_error and whatever `verify` throws;
    /// `destination` is then untouched.
    void fetch(const std::string& url, const std::filesystem::path& destination, const Transfer& transfer,
               std::stop_token stop = {}) const;
    void fetch(const std::string& url, const std::filesystem::path& destination, std::stop_token stop = {}) const {
        fetch(url, destination, Transfer{}, std::move(stop));
    }

private:
    std::shared_ptr<const HttpClient> http_;
    Notice notice_;
    std::shared_ptr<std::atomic<bool>> tokenWithheldReported_;
};

}  // namespace foundation
