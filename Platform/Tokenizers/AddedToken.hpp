#pragma once

#include <cstdint>
#include <string>

namespace tokenizers {

/// A token matched as a whole string before any other processing (control tokens and the like).
struct AddedToken {
    std::int32_t id = 0;
    std::string content;
    bool special = false;
};

}  // namespace tokenizers
