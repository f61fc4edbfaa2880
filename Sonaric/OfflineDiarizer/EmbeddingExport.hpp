#pragma once

#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/OfflineDiarizer/TimedEmbedding.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace sonaric {

/// Writes every embedding of a run as one compact JSON array: per embedding the keys
/// chunkIndex, speakerIndex, startFrame, endFrame, startTime, endTime, embedding256, rho128 and
/// cluster (its assignment, -1 past the end of `assignments`). An existing file is replaced.
/// Throws `OfflineDiarizationError::exportFailed` for a value that is not finite (nothing is
/// written) and `foundation::SystemError` when the file cannot be written.
void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int64_t>& assignments,
                      const std::string& path, const AppLogger& logger);

}  // namespace sonaric
