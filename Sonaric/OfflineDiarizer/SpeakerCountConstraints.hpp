#pragma once

#include <cstdint>
#include <optional>

namespace sonaric {

/// Speaker-count bounds made consistent for a number of embeddings:
/// 1 <= minSpeakers <= maxSpeakers <= max(1, embedding count); `numSpeakers` is present exactly
/// when the two bounds are equal.
struct SpeakerCountConstraints {
    std::optional<int64_t> numSpeakers;
    int64_t minSpeakers = 1;
    int64_t maxSpeakers = 1;

    /// A given `numSpeakers` overrides both bounds; a minimum above the maximum is lowered to it
    /// (with a warning).
    static SpeakerCountConstraints resolve(int64_t embeddingCount, std::optional<int64_t> numSpeakers,
                                           std::optional<int64_t> minSpeakers, std::optional<int64_t> maxSpeakers);
};

}  // namespace sonaric
