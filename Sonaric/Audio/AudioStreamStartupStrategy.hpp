#pragma once

namespace sonaric {

/// How an `AudioStream` delivers its first chunks.
enum class AudioStreamStartupStrategy {
    startSilent,       ///< pre-filled with silence: the first chunk is due after one step
    rampUpChunkSize,   ///< the first chunks are shorter and grow by one step until full length
    waitForFullChunk,  ///< nothing is delivered until a full chunk has been written
};

}  // namespace sonaric
