#pragma once

#include <optional>
#include <string>

namespace sonaric {

/// Settings of the online (chunked) diarizer. Plain values; validate() holds the chunk geometry
/// rules of the record itself, and DiarizerManager adds the ones that depend on each call's
/// sample rate. The other values are the caller's responsibility.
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

    /// chunkDuration and chunkOverlap as they are used: rounded to whole seconds, halves away
    /// from zero.
    double chunkSeconds() const;
    double overlapSeconds() const;

    /// The first broken rule, or nothing: the chunk must round to a finite number of at least one
    /// second, the overlap must be finite and must not round to the chunk (the chunks would
    /// never advance). How long a chunk may be depends on the sample rate of each call, which
    /// DiarizerManager checks.
    std::optional<std::string> validationError() const;
    /// Throws DiarizerError::processingFailed with validationError() when there is one.
    void validate() const;

    bool operator==(const DiarizerConfig&) const = default;
};

}  // namespace sonaric
