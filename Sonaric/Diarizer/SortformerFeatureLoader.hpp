#pragma once

#include "Sonaric/Diarizer/SortformerConfig.hpp"

#include <optional>
#include <span>
#include <vector>

namespace sonaric {

/// The model input windows of a whole recording: the recording's log-mel frames cut into chunks
/// of `chunkLen` mel frames with `lc` frames of left context (none for the first) and `rc` of
/// right context. A window is produced only with its full right context, so the frames after the
/// last full window are never returned. `lc`, `rc` and `chunkLen` count mel frames.
struct SortformerFeatureLoader {
    struct Window {
        std::vector<float> chunkFeatures;  ///< frame-major, melFeatures values per row
        int chunkLength = 0;               ///< rows in chunkFeatures
        int leftOffset = 0;                ///< rows of left context
        int rightOffset = 0;               ///< rows of right context
    };

    int numChunks = 0;
    int lc = 0;
    int rc = 0;
    int chunkLen = 0;
    int melFeatures = 0;
    std::vector<float> featSeq;
    int featLength = 0;
    int featSeqLength = 0;
    int startFeat = 0;
    int endFeat = 0;

    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

    /// The next window, or nothing once the recording's full windows are used up.
    std::optional<Window> next();
};

}  // namespace sonaric
