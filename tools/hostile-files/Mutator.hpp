#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace hostilefiles {

/// Damages a file's bytes the way outside files arrive damaged or crafted: flipped bits, lengths and
/// counts replaced by extreme values, cut or repeated ranges, and, in text formats, numbers made huge
/// and brackets nested deeply. Deterministic for a given seed.
class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : random_(seed) {}

    /// One to four damages applied to `bytes`; `text` adds the ones aimed at JSON and model.mil.
    std::string mutate(std::string bytes, bool text);

private:
    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    void damageBinary(std::string& bytes);
    void damageText(std::string& bytes);

    std::mt19937_64 random_;
};

}  // namespace hostilefiles
