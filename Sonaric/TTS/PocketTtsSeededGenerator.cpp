#include "Sonaric/TTS/PocketTtsSeededGenerator.hpp"

#include <bit>

namespace sonaric {

PocketTtsSeededGenerator::PocketTtsSeededGenerator(std::uint64_t seed) {
    constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t i = 1; i <= 4; ++i) {
        std::uint64_t z = seed + i * kGamma;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        s_[i - 1] = z ^ (z >> 31);
    }
}

std::uint64_t PocketTtsSeededGenerator::next() {
    const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
}

std::uint32_t PocketTtsSeededGenerator::next(std::uint32_t upperBound) {
    std::uint64_t m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * upperBound;
    if (static_cast<std::uint32_t>(m) < upperBound) {
        const std::uint32_t threshold = (0u - upperBound) % upperBound;
        while (static_cast<std::uint32_t>(m) < threshold) m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * upperBound;
    }
    return static_cast<std::uint32_t>(m >> 32);
}

}  // namespace sonaric
