#pragma once

#include <cstddef>
#include <vector>

namespace sonaric {

/// The model's recurrent state between chunks and the audio context the next chunk is fed with.
struct VadState {
    static constexpr std::size_t contextLength = 64;
    static constexpr std::size_t stateLength = 128;

    std::vector<float> hiddenState;
    std::vector<float> cellState;
    /// The last 64 samples of the previous chunk.
    std::vector<float> context;

    /// 128, 128 and 64 zeros.
    static VadState initial();

    bool operator==(const VadState&) const = default;
};

}  // namespace sonaric
