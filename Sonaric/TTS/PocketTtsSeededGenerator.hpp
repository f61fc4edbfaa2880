#pragma once

#include <cstdint>

namespace sonaric {

/// The noise source of one synthesis: xoshiro256** seeded by SplitMix64, so a seed reproduces a
/// synthesis exactly on every machine.
class PocketTtsSeededGenerator {
public:
    explicit PocketTtsSeededGenerator(std::uint64_t seed);

    std::uint64_t next();
    /// Uniform in [0, upperBound) for upperBound > 0, without modulo bias (Lemire's method on the
    /// low 32 bits of `next()`).
    std::uint32_t next(std::uint32_t upperBound);

private:
    std::uint64_t s_[4];
};

}  // namespace sonaric
