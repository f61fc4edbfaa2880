#pragma once

#include <filesystem>

namespace sonaric {

/// The two compiled models of the online diarizer, for callers that keep them themselves.
struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;
};

}  // namespace sonaric
