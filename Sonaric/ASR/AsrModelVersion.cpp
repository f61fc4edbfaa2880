#include "Sonaric/ASR/AsrModelVersion.hpp"

namespace sonaric {

Repo repo(AsrModelVersion version) {
    return version == AsrModelVersion::v2 ? Repo::parakeetV2 : Repo::parakeet;
}

}  // namespace sonaric
