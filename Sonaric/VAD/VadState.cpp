#include "Sonaric/VAD/VadState.hpp"

namespace sonaric {

VadState VadState::initial() {
    return {std::vector<float>(stateLength, 0.0f), std::vector<float>(stateLength, 0.0f),
            std::vector<float>(contextLength, 0.0f)};
}

}  // namespace sonaric
