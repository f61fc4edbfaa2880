#include "Sonaric/ASR/ASRConfig.hpp"

namespace sonaric {

ASRConfig ASRConfig::defaults() {
    static const ASRConfig value{};
    return value;
}

}  // namespace sonaric
