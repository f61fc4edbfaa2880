#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <stdexcept>
#include <string>

namespace hotkeys {

enum class HotkeyErrorCase { displayUnavailable, shortcutTaken, keyUnavailable, refused };

// Why a shortcut could not be made global: no X display to grab it on, another program holding
// the same combination, a key the keyboard does not have, or a combination the program refuses
// to take (the detail is then its own sentence saying why).
class HotkeyError : public foundation::CaseError<HotkeyErrorCase> {
public:
    using Case = HotkeyErrorCase;

    HotkeyError(Case errorCase, std::string detail);

    const std::string& detail() const noexcept { return detail_; }

private:
    std::string detail_;
};

}  // namespace hotkeys
