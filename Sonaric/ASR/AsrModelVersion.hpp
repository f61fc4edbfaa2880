#pragma once

#include "Sonaric/ModelStore/Repo.hpp"

namespace sonaric {

/// The two published Parakeet TDT model versions; v3 wherever none is given.
enum class AsrModelVersion { v2, v3 };

/// Repo::parakeetV2 for v2, Repo::parakeet for v3.
Repo repo(AsrModelVersion version);

}  // namespace sonaric
