#pragma once

#include <cstdint>
#include <vector>

namespace languagemodel {

/// What a generation starts from: the prompt's token ids (one dimension, no mask, no images).
struct LMInput {
    std::vector<std::int32_t> tokens;
};

}  // namespace languagemodel
