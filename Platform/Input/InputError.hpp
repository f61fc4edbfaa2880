#pragma once

#include <stdexcept>
#include <string>

namespace input {

// Why key events cannot be synthesised: no X display, no XTEST extension on it, or no key that
// produces the wanted symbol.
class InputError : public std::runtime_error {
public:
    enum class Case { displayUnavailable, xtestUnavailable, keyUnavailable };

    InputError(Case errorCase, std::string detail);

    Case errorCase() const noexcept { return case_; }
    const std::string& detail() const noexcept { return detail_; }
    std::string description() const { return what(); }

private:
    Case case_;
    std::string detail_;
};

}  // namespace input
