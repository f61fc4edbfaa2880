#include "Platform/Input/InputError.hpp"

namespace input {
namespace {

std::string describe(InputError::Case errorCase, const std::string& detail) {
    switch (errorCase) {
    case InputError::Case::displayUnavailable:
        return "No X11 display to send key events to: " + detail;
    case InputError::Case::xtestUnavailable:
        return "The X server cannot synthesise key events (no XTEST extension): " + detail;
    case InputError::Case::keyUnavailable:
        return "The keyboard layout has no key for " + detail;
    case InputError::Case::consentRefused:
        return "The desktop did not allow Murmly to type into other windows (" + detail + ")";
    case InputError::Case::consentUnanswered:
        return "The desktop asked whether Murmly may type into other windows and got no answer within " + detail;
    case InputError::Case::portalFailure:
        return "The desktop's remote-control portal failed: " + detail;
    case InputError::Case::clipboardUnavailable:
        return "The Wayland clipboard cannot be set: " + detail;
    case InputError::Case::clipboardUnreadable:
        return "The Wayland clipboard cannot be read: " + detail;
    }
    return detail;
}

}  // namespace

InputError::InputError(Case errorCase, std::string detail)
    : CaseError(errorCase, describe(errorCase, detail)), detail_(std::move(detail)) {}

}  // namespace input
