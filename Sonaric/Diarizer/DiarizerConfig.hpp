#pragma once

namespace sonaric {

/// Settings of the online (chunked) diarizer. Plain values; out-of-range values are the caller's
/// responsibility except where DiarizerManager rejects a chunk geometry it cannot run.
struct DiarizerConfig {
    /// Cosine-distance scale of speaker matching: the speaker database uses 1.2 x this as its
    /// assignment threshold and 0.8 x this as its embedding-update threshold.
    float clusteringThreshold = 0.7f;
    /// Shortest reported turn, and the least speech that founds a new speaker (seconds).
    float minSpeechDuration = 1.0f;
    /// Held by the speaker database; nothing reads it.
    float minEmbeddingUpdateDuration = 2.0f;
    /// Carried only.
    float minSilenceGap = 0.5f;
    /// Carried only.
    int numClusters = -1;
    /// Segmentation frames a local speaker must exceed to be labelled (one frame = 0.016875 s).
    float minActiveFramesCount = 10.0f;
    /// When true the result also carries the speaker database and the stage timings.
    bool debugMode = false;
    /// Seconds per processing chunk, used rounded to whole seconds.
    float chunkDuration = 10.0f;
    /// Seconds of overlap between chunks, used rounded to whole seconds.
    float chunkOverlap = 0.0f;

    static DiarizerConfig defaults() { return {}; }

    bool operator==(const DiarizerConfig&) const = default;
};

}  // namespace sonaric
