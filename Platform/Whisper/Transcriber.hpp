#pragma once

#include "Platform/Accelerate/RealFFT.hpp"
#include "Platform/Whisper/Decoder.hpp"
#include "Platform/Whisper/Encoder.hpp"
#include "Platform/Whisper/Model.hpp"
#include "Platform/Whisper/Segment.hpp"
#include "Platform/Compute/ThreadPool.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace whisper {

/// What whisper_full needs to know for one run.
struct TranscriptionOptions {
    int threads = 4;
    bool singleSegment = false;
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

    /// Test and benchmark access to the parts of the pass.
    Encoder& encoder() { return *encoder_; }
    Decoder& decoder() { return *decoder_; }
    void prepare(int threads);

private:
    int detectLanguage();
    int decodeWindow(int seek, int seekEnd, int languageToken, const TranscriptionOptions& options);

    const Model& model_;
    std::unique_ptr<compute::ThreadPool> pool_;
    std::unique_ptr<Encoder> encoder_;
    std::unique_ptr<Decoder> decoder_;
    std::vector<accelerate::RealFFT> melTransforms_;  // one per pool thread
    std::vector<Segment> segments_;
    std::vector<float> languageProbabilities_;
    int languageId_ = -1;
    TranscriptionTimings timings_;
};

}  // namespace whisper
