#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

namespace softwareupdate {

/// Fetches an update feed through foundation::HttpClient. Only https addresses are read (plain
/// http only from this machine, for tests and local mirrors), redirects stay on https,
/// certificates are verified, and the answer is limited in size and time, because a feed is a
/// few hundred bytes and the server is not trusted with more.
class FeedReader {
public:
    static constexpr std::size_t maximumFeedSize = 256 * 1024;

    explicit FeedReader(std::chrono::milliseconds timeout = std::chrono::seconds(30)) : timeout_(timeout) {}

    /// Whether the address is one the reader will fetch.
    static bool isAllowedURL(std::string_view url);

    /// The body of a 200 answer. Throws UpdateError: invalidFeedURL, unreachable, badStatus,
    /// feedTooLarge or cancelled.
    std::string fetch(const std::string& url, std::stop_token stop = {}) const;

private:
    std::chrono::milliseconds timeout_;
};

}  // namespace softwareupdate
