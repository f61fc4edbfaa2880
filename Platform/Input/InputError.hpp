#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <stdexcept>
#include <string>

namespace input {

enum class InputErrorCase { displayUnavailable, xtestUnavailable, keyUnavailable };

// Why key events cannot be synthesised: no X display, no XTEST extension on it, or no key that
// produces the wanted symbol.
class InputError : public foundation::CaseError<InputErrorCase> {
public:
    using Case = InputErrorCase;

    InputError(Case errorCase, std::string detail);

    const std::string& detail() const noexcept { return detail_; }

private:
    std::string detail_;
};

}  // namespace input
