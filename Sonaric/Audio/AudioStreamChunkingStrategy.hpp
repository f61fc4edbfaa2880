#pragma once

namespace sonaric {

/// How consecutive chunks of an `AudioStream` are placed.
enum class AudioStreamChunkingStrategy {
    useFixedSkip,   ///< each chunk starts `skipSize` samples after the previous one
    useMostRecent,  ///< each chunk is the most recent window of samples
};

}  // namespace sonaric
