#pragma once

#include "Sonaric/Qwen3/Qwen3AsrManager.hpp"
#include "Sonaric/Qwen3/Qwen3StreamingConfig.hpp"
#include "Sonaric/Qwen3/Qwen3StreamingResult.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonaric {

/// Streaming over the Qwen3 recogniser: audio arrives in pieces, and each time enough new audio
/// has arrived the whole buffer (at most the newest maxAudioSeconds) is transcribed again and
/// replaces the previous transcript. Feed one stream from one caller at a time.
class Qwen3StreamingManager {
public:
    /// `asrManager` must have its models loaded before audio arrives.
    Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager,
                          Qwen3StreamingConfig config = Qwen3StreamingConfig::defaults());

    /// Replaces the configuration; the buffer and the transcript stay.
    void configure(const Qwen3StreamingConfig& config);
    /// Empties the buffer and the transcript; the configuration stays.
    void reset();
    /// Appends samples (16 kHz mono); a result when this call transcribed. Recogniser errors
    /// propagate and the next call tries again.
    std::optional<Qwen3StreamingResult> addAudio(std::span<const float> samples);
    /// Transcribes what arrived since the last update (the whole buffer, untrimmed), returns the
    /// final result and resets the manager.
    Qwen3StreamingResult finish();

    std::string currentTranscript() const;
    double currentAudioDuration() const;

    /// Generation cap of every streaming transcription.
    static constexpr std::int64_t maxNewTokens = 512;

private:
    std::string transcribeBuffer(const std::vector<float>& audio, const std::optional<Qwen3AsrConfig::Language>& language);

    std::shared_ptr<Qwen3AsrManager> asrManager_;
    mutable std::mutex mutex_;
    Qwen3StreamingConfig config_;
    std::vector<float> audioBuffer_;
    std::string lastTranscript_;
    double lastTranscribeTime_ = 0;
    std::int64_t samplesSinceLastTranscribe_ = 0;
};

}  // namespace sonaric
