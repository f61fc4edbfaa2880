#pragma once

// Helpers of the streaming recognisers' tests: audio buffers, the fixture folders and a
// scriptable window recogniser.

#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Sonaric/ASR/StreamingChunkRecognizer.hpp"
#include "Sonaric/ASR/WindowRecognizer.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace sonaric::testing {

/// A non-interleaved 32-bit float buffer of one channel at `rate`.
audio::AudioPCMBuffer floatBuffer(const std::vector<float>& samples, double rate = 16000);
/// A buffer the converter cannot turn into 16 kHz mono: three channels of 16-bit integers.
audio::AudioPCMBuffer unconvertibleBuffer();
/// tests/fixtures/streaming and its reference.json.
std::filesystem::path streamingFixtures();
const nlohmann::json& streamingReference();
/// utterance.wav as 16 kHz floats.
std::vector<float> utteranceSamples();

/// A window recogniser whose windows are answered by a script; records every call.
class ScriptedChunkRecognizer final : public StreamingChunkRecognizer {
public:
    struct Call {
        std::size_t samples;
        float firstSample;
        std::vector<int> previousTokens;
        bool isLastChunk;
    };
    /// Given the window number (from 0) and the window, the answer (or a throw).
    using Script = std::function<StreamingChunkResult(int window, const std::vector<float>& samples)>;

    /// Token texts from `vocabulary` (default: the ASR tests' small vocabulary).
    explicit ScriptedChunkRecognizer(Script script, std::optional<AsrModels::Vocabulary> vocabulary = std::nullopt);

    void resetDecoderState(AudioSource source) override;
    StreamingChunkResult transcribeStreamingChunk(const std::vector<float>& window, AudioSource source,
                                                              const std::vector<int>& previousTokens, bool isLastChunk) override;
    ASRResult assembleResult(const std::vector<int>& tokenIds, const std::vector<int>& frames,
                             const std::vector<float>& confidences, double duration, double processingTime) const override;
    std::string text(const std::vector<int>& tokenIds) const override;

    std::vector<Call> calls() const;
    std::size_t callCount() const;
    int resets() const;
    /// Make the next N decoder-state resets fail.
    void failResets(int count);
    /// Make the next N result assemblies throw.
    void failAssemblies(int count);
    /// Blocks each window until released (0 = never blocks).
    std::function<void()> beforeAnswer;

private:
    mutable std::mutex mutex_;
    Script script_;
    std::vector<Call> calls_;
    int resets_ = 0;
    int failingResets_ = 0;
    mutable int failingAssemblies_ = 0;
    WindowRecognizer vocabularyHolder_;
};

}  // namespace sonaric::testing
