#pragma once

#include <stdexcept>
#include <string>

namespace hotkeys {

// Why a shortcut could not be made global: no X display to grab it on, another program holding
// the same combination, or a key the keyboard does not have.
class HotkeyError : public std::runtime_error {
public:
    enum class Case { displayUnavailable, shortcutTaken, keyUnavailable };

    HotkeyError(Case errorCase, std::string detail);

    Case errorCase() const noexcept { return case_; }
    const std::string& detail() const noexcept { return detail_; }
    std::string description() const { return what(); }

private:
    Case case_;
    std::string detail_;
};

}  // namespace hotkeys
