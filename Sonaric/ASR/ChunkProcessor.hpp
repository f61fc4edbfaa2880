#pragma once

#include "Sonaric/ASR/ASRResult.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Audio/StreamingAudioSampleSource.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

namespace sonaric {

class WindowRecognizer;

/// Transcribes audio longer than one model window: overlapping chunks of 238080 samples (with
/// one frame of left context for every chunk but the first), each decoded from a fresh decoder
/// state, whose token lists are merged where they overlap in time.
class ChunkProcessor {
public:
    /// (token id, encoder-frame timestamp in the whole audio, confidence).
    struct Token {
        int id = 0;
        int timestamp = 0;
        float confidence = 0;
        bool operator==(const Token&) const = default;
    };
    using TokenList = std::vector<Token>;
    using ProgressHandler = std::function<void(double)>;

    /// Reads `totalSamples` samples from the start of `sampleSource` (which must outlive the
    /// processor).
    ChunkProcessor(const StreamingAudioSampleSource& sampleSource, std::int64_t totalSamples);

    const StreamingAudioSampleSource& sampleSource;
    std::int64_t totalSamples;
    AppLogger logger{"ChunkProcessor"};
    int sampleRate = 16000;
    double overlapSeconds = 2.0;
    std::int64_t melContextSamples = 1280;

    std::int64_t chunkSamples() const;
    std::int64_t overlapSamples() const;
    std::int64_t strideSamples() const;

    /// Runs every chunk through `recognizer.runInference`, merges the token lists and assembles
    /// the result; `progressHandler` receives the fraction read after every chunk but the last.
    /// Errors of the source or an inference are rethrown.
    ASRResult process(WindowRecognizer& recognizer, std::chrono::system_clock::time_point startTime,
                      const ProgressHandler& progressHandler = nullptr) const;

    /// Merges the token lists of two neighbouring chunks (the earlier first).
    TokenList mergeChunks(const TokenList& left, const TokenList& right) const;
};

}  // namespace sonaric
