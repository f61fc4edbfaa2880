#pragma once

#include "Sonaric/VAD/VadState.hpp"

#include <cstdint>
#include <optional>

namespace sonaric {

/// What streaming detection carries from one chunk to the next; the caller holds it.
struct VadStreamState {
    VadState modelState;
    /// Inside speech.
    bool triggered = false;
    /// The processed-sample count at the end of the first chunk of the silence now running inside
    /// speech; absent when none is running.
    std::optional<std::int64_t> tempEndSample;
    /// Samples consumed so far, each chunk counted at the length the caller passed.
    std::int64_t processedSamples = 0;

    bool operator==(const VadStreamState&) const = default;
};

}  // namespace sonaric
