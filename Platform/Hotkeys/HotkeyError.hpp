#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <stdexcept>
#include <string>

namespace hotkeys {

enum class HotkeyErrorCase { displayUnavailable, shortcutTaken, keyUnavailable };

// Why a shortcut could not be made global: no X display to grab it on, another program holding
// the same combination, or a key the keyboard does not have.
class HotkeyError : public foundation::CaseError<HotkeyErrorCase> {
public:
    using Case = HotkeyErrorCase;

    HotkeyError(Case errorCase, std::string detail);

    const std::string& detail() const noexcept { return detail_; }

private:
    std::string detail_;
};

}  // namespace hotkeys
