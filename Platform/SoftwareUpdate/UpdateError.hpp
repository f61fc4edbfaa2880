#pragma once

#include <stdexcept>
#include <string>

namespace softwareupdate {

/// Why an update check gave no answer.
class UpdateError : public std::runtime_error {
public:
    enum class Kind {
        invalidFeedURL,  ///< the feed address is not https (plain http only on this machine)
        unreachable,     ///< no answer: no connection, time-out, TLS failure
        badStatus,       ///< the server answered with a status other than 200
        feedTooLarge,    ///< the answer is larger than a feed can be
        invalidFeed,     ///< the answer is not a feed
        cancelled,       ///< the check was stopped
    };

    UpdateError(Kind kind, std::string detail);

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    /// The text shown to the user; also what().
    std::string description() const { return what(); }

private:
    Kind kind_;
    std::string detail_;
};

}  // namespace softwareupdate
