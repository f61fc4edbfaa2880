#pragma once

#include <cstdint>

namespace sonaric {

/// The small random source of K-means: a 64-bit linear congruential generator, so that a seed
/// reproduces a clustering exactly.
class SeededGenerator {
public:
    explicit SeededGenerator(uint64_t seed) : state_(seed) {}

    uint64_t next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return state_;
    }

    /// Uniform in [0, bound) without modulo bias; bound must be at least 1.
    uint64_t below(uint64_t bound) {
        unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
        auto low = static_cast<uint64_t>(product);
        if (low < bound) {
            const uint64_t threshold = (0 - bound) % bound;
            while (low < threshold) {
                product = static_cast<unsigned __int128>(next()) * bound;
                low = static_cast<uint64_t>(product);
            }
        }
        return static_cast<uint64_t>(product >> 64);
    }

private:
    uint64_t state_;
};

}  // namespace sonaric
