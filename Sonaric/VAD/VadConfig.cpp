#include "Sonaric/VAD/VadConfig.hpp"

namespace sonaric {

const VadConfig& VadConfig::defaults() {
    static const VadConfig config{};
    return config;
}

}  // namespace sonaric
