#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <stdexcept>
#include <string>

namespace input {

enum class InputErrorCase {
    displayUnavailable,
    xtestUnavailable,
    keyUnavailable,
    consentRefused,
    consentUnanswered,
    portalFailure,
    clipboardUnavailable,
    clipboardUnreadable
};

// Why key events cannot be synthesised: no X display, no XTEST extension on it, no key that
// produces the wanted symbol; through the desktop portal, the user refusing Murmly the keyboard,
// leaving the desktop's question unanswered, or the portal failing; the Wayland clipboard that
// cannot be set without the keyboard focus, or cannot be read.
class InputError : public foundation::CaseError<InputErrorCase> {
public:
    using Case = InputErrorCase;

    InputError(Case errorCase, std::string detail);

    const std::string& detail() const noexcept { return detail_; }

private:
    std::string detail_;
};

}  // namespace input
