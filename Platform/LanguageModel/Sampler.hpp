#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace languagemodel {

/// Picks the next token from logits: the most likely one at temperature 0; otherwise a draw from
/// softmax(logits / temperature), restricted when 0 < topP < 1 to the most likely tokens whose
/// probabilities add up to more than 1 - topP from the top (the nucleus, at least one token).
class Sampler {
public:
    Sampler(float temperature, float topP, std::uint64_t seed);

    std::int32_t sample(const std::vector<float>& logits);

private:
    float temperature_;
    float topP_;
    std::mt19937_64 random_;
};

}  // namespace languagemodel
