#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <stdexcept>
#include <string>

namespace softwareupdate {

enum class UpdateErrorKind {
    invalidFeedURL,  ///< the feed address is not https (plain http only on this machine)
    unreachable,     ///< no answer: no connection, time-out, TLS failure
    badStatus,       ///< the server answered with a status other than 200
    feedTooLarge,    ///< the answer is larger than a feed can be
    invalidFeed,     ///< the answer is not a feed
    cancelled,       ///< the check was stopped
};

/// Why an update check gave no answer.
class UpdateError : public foundation::CaseError<UpdateErrorKind> {
public:
    using Kind = UpdateErrorKind;

    UpdateError(Kind kind, std::string detail);

    Kind kind() const noexcept { return errorCase(); }
    const std::string& detail() const noexcept { return detail_; }

private:
    std::string detail_;
};

}  // namespace softwareupdate
