#include "Platform/Hotkeys/HotkeyError.hpp"

namespace hotkeys {
namespace {

std::string describe(HotkeyError::Case errorCase, const std::string& detail) {
    switch (errorCase) {
    case HotkeyError::Case::displayUnavailable:
        return "Global shortcuts need an X11 display: " + detail;
    case HotkeyError::Case::shortcutTaken:
        return "The shortcut " + detail + " is already used by another program";
    case HotkeyError::Case::keyUnavailable:
        return "The keyboard has no key for the shortcut " + detail;
    case HotkeyError::Case::refused:
        return detail;
    }
    return detail;
}

}  // namespace

HotkeyError::HotkeyError(Case errorCase, std::string detail)
    : CaseError(errorCase, describe(errorCase, detail)), detail_(std::move(detail)) {}

}  // namespace hotkeys
