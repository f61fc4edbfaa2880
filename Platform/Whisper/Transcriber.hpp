#pragma once

#include "Platform/Accelerate/RealFFT.hpp"
#include "Platform/Whisper/Decoder.hpp"
#include "Platform/Whisper/DecodingSequence.hpp"
#include "Platform/Whisper/Encoder.hpp"
#include "Platform/Whisper/Model.hpp"
#include "Platform/Whisper/Segment.hpp"
#include "Platform/Compute/ThreadPool.hpp"

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace whisper {

/// What whisper_full needs to know for one run.
struct TranscriptionOptions {
    int threads = 4;
    bool singleSegment = false;
    bool noContext = true;      // forget the text of earlier runs (windows of one run still carry theirs)
    bool noTimestamps = false;  // decode text only, one segment per window
    bool printSpecial = false;
    bool printProgress = false;
    bool printTimestamps = false;
    std::optional<int> language;  // index; none: detect from the first window
    bool detectLanguageOnly = false;
};

/// Timings of the last run, for benchmarks and diagnostics.
struct TranscriptionTimings {
    double melSeconds = 0.0;
    double encoderSeconds = 0.0;
    int encoderRuns = 0;
    double decoderSeconds = 0.0;
    int decodedTokens = 0;
};

/// Greedy transcription of a whole recording, window by window, with language detection and the
/// temperature fallback. One run at a time.
class Transcriber {
public:
    explicit Transcriber(const Model& model) : model_(model) {}

    /// Throws std::invalid_argument for bad input and std::runtime_error for internal failures.
    void run(const float* samples, std::size_t count, const TranscriptionOptions& options);

    const std::vector<Segment>& segments() const { return segments_; }
    int languageId() const { return languageId_; }
    const TranscriptionTimings& timings() const { return timings_; }

    /// The probabilities of the model's languages for the current window (after run(): the first one).
    const std::vector<float>& languageProbabilities() const { return languageProbabilities_; }

    /// Whether a model is one of the first distilled models (two decoder layers, not the large-v3
    /// vocabulary), which are decoded without timestamps whatever the options say.
    static bool decodesWithoutTimestamps(const HyperParameters& h);

    /// The random stream of each sampling decoder (seeded at the start of every run).
    const std::vector<std::mt19937>& randomStreams() const { return randoms_; }

    /// The decoder prompt of each window of the last run, in order, as it stood when the window's
    /// decoding ended (earlier windows' text, then the start-of-transcript sequence).
    const std::vector<std::vector<int>>& windowPrompts() const { return windowPrompts_; }

    /// Test and benchmark access to the parts of the pass.
    Encoder& encoder() { return *encoder_; }
    Decoder& decoder() { return *decoder_; }
    void prepare(int threads);

    /// One decoding of a window: its temperature (0: greedy) and, when it samples, its random stream.
    struct Sampler {
        float temperature = 0.0f;
        std::mt19937* random = nullptr;
    };
    /// Decodes a window from its prompt (the cache after it, and the logits of its last token) once
    /// per sampler, all as one batch: each step runs the decoder once for every decoding still
    /// going. Each decoding's tokens are those it would get alone. `seek` and `seekEnd` in frames.
    std::vector<DecodingSequence> decodeBatch(const KeyValueCache& promptCache, const std::vector<float>& startLogits,
                                              const std::vector<Sampler>& samplers, int seek, int seekEnd,
                                              const TranscriptionOptions& options);

private:
    int detectLanguage();
    int decodeWindow(int seek, int seekEnd, int languageToken, const TranscriptionOptions& options);
    std::vector<int> windowPrompt(const std::vector<int>& start, float temperature) const;

    const Model& model_;
    std::unique_ptr<compute::ThreadPool> pool_;
    std::unique_ptr<Encoder> encoder_;
    std::unique_ptr<Decoder> decoder_;
    std::vector<accelerate::RealFFT> melTransforms_;  // one per pool thread
    std::vector<Segment> segments_;
    // Tokens of the windows decoded so far, offered as context to the next window. They outlive a
    // run unless the next one asks for no context, as whisper.cpp keeps them in its state.
    std::vector<int> promptPast_;
    // One random stream per sampling decoder, seeded at the start of a run and running on across
    // temperatures and windows.
    std::vector<std::mt19937> randoms_;
    std::vector<std::vector<int>> windowPrompts_;
    std::vector<float> languageProbabilities_;
    int languageId_ = -1;
    TranscriptionTimings timings_;
};

}  // namespace whisper
