#pragma once

#include <string>

namespace sonaric {

/// The chunk sizes of the end-of-utterance streaming models. Consecutive encoder windows of
/// `chunkSamples` start `shiftSamples` apart; the first `validOutputLen` encoder frames of each
/// window are decoded.
enum class StreamingChunkSize { ms160, ms320, ms1600 };

struct StreamingChunkGeometry {
    int chunkSamples;
    int melFrames;
    int durationMs;
    int validOutputLen;
    int preCacheSize;
    int shiftSamples;
    const char* modelSubdirectory;
};

const StreamingChunkGeometry& geometry(StreamingChunkSize size);
/// "ms160", "ms320", "ms1600".
const char* chunkSizeName(StreamingChunkSize size);

}  // namespace sonaric
