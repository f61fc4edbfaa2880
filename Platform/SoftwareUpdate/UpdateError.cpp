#include "Platform/SoftwareUpdate/UpdateError.hpp"

namespace softwareupdate {
namespace {

std::string describe(UpdateError::Kind kind, const std::string& detail) {
    switch (kind) {
    case UpdateError::Kind::invalidFeedURL:
        return "The update feed address must be an https address: " + detail;
    case UpdateError::Kind::unreachable:
        return "The update feed could not be reached: " + detail;
    case UpdateError::Kind::badStatus:
        return "The update feed answered with HTTP status " + detail + ".";
    case UpdateError::Kind::feedTooLarge:
        return "The update feed is larger than " + detail + ".";
    case UpdateError::Kind::invalidFeed:
        return "The update feed could not be read: " + detail;
    case UpdateError::Kind::cancelled:
        return "The update check was cancelled.";
    }
    return detail;
}

}  // namespace

UpdateError::UpdateError(Kind kind, std::string detail)
    : CaseError(kind, describe(kind, detail)), detail_(std::move(detail)) {}

}  // namespace softwareupdate
