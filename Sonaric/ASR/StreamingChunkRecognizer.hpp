#pragma once

#include "Sonaric/ASR/ASRResult.hpp"
#include "Sonaric/ASR/AudioSource.hpp"
#include "Sonaric/ASR/StreamingChunkResult.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonaric {

/// What the sliding-window streaming recogniser needs for one stream: windows decoded with a
/// decoder state carried per source. The Parakeet WindowRecognizer serves it; tests script
/// windows behind the same interface. Implementations serialise their own calls.
class StreamingChunkRecognizer {
public:
    virtual ~StreamingChunkRecognizer() = default;

    /// Prepares a fresh decoder state for the source.
    virtual void resetDecoderState(AudioSource source) = 0;
    /// One window with the source's decoder state, carried on to the next window; tokens that
    /// repeat the end of `previousTokens` are removed. Frame indices count 80 ms frames from
    /// the window's first sample.
    virtual StreamingChunkResult transcribeStreamingChunk(const std::vector<float>& window, AudioSource source,
                                                          const std::vector<int>& previousTokens, bool isLastChunk) = 0;
    /// The result of a window's tokens: text, confidence, timings from `frames`.
    virtual ASRResult assembleResult(const std::vector<int>& tokenIds, const std::vector<int>& frames,
                                     const std::vector<float>& confidences, double duration, double processingTime) const = 0;
    /// The text of token ids.
    virtual std::string text(const std::vector<int>& tokenIds) const = 0;
    /// The longest window the recogniser takes, if it has a limit.
    virtual std::optional<std::int64_t> maximumWindowSamples() const { return std::nullopt; }
};

}  // namespace sonaric
