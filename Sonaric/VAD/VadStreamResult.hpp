#pragma once

#include "Sonaric/VAD/VadStreamEvent.hpp"
#include "Sonaric/VAD/VadStreamState.hpp"

#include <optional>

namespace sonaric {

/// The outcome of one streaming step.
struct VadStreamResult {
    /// Pass it with the next chunk.
    VadStreamState state;
    std::optional<VadStreamEvent> event;
    float probability = 0;
};

}  // namespace sonaric
