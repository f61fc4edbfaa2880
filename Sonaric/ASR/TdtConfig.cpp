#include "Sonaric/ASR/TdtConfig.hpp"

namespace sonaric {

TdtConfig TdtConfig::defaults() {
    static const TdtConfig value{};
    return value;
}

}  // namespace sonaric
