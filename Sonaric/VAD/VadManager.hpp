#pragma once

#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Audio/AudioConverter.hpp"
#include "Sonaric/CoreMLSupport/ANEMemoryOptimizer.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/VAD/VadConfig.hpp"
#include "Sonaric/VAD/VadResult.hpp"
#include "Sonaric/VAD/VadSegment.hpp"
#include "Sonaric/VAD/VadSegmentationConfig.hpp"
#include "Sonaric/VAD/VadState.hpp"
#include "Sonaric/VAD/VadStreamResult.hpp"
#include "Sonaric/VAD/VadStreamState.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace sonaric {

/// Runs the Silero voice-activity model (one model per 256 ms: 4096 samples after 64 samples of
/// context, with a 128-value hidden and cell state in and out) over 16 kHz mono audio, and turns
/// its per-chunk speech probabilities into speech regions or streaming speech events.
///
/// Operations are serialised on the object (one model step at a time, so the three pooled input
/// arrays can be shared by every chunk). Errors are VadError, audio conversion errors, and
/// std::invalid_argument for a segmentation configuration outside its ranges.
class VadManager {
public:
    static constexpr std::int64_t chunkSize = 4096;
    static constexpr std::int64_t modelInputSize = chunkSize + static_cast<std::int64_t>(VadState::contextLength);

    /// Loads the model through the model store from <defaultBaseDirectory()>/Models, fetching it
    /// when it is not there.
    explicit VadManager(const VadConfig& config);
    /// The same with the models folder inside `modelDirectory`.
    VadManager(const VadConfig& config, const std::filesystem::path& modelDirectory);
    /// Uses `vadModel` as it is; with none, the manager is not available and every chunk fails
    /// with notInitialized.
    VadManager(const VadConfig& config, std::shared_ptr<coreml::MLModel> vadModel);

    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    bool isAvailable() const;
    const VadConfig& currentConfig() const { return config_; }

    /// One result per 4096-sample chunk (the last may be shorter and is padded), from zero state.
    /// No samples give no results, even without a model.
    std::vector<VadResult> process(std::span<const float> samples);
    /// The file (any format the converter reads) converted to 16 kHz mono first.
    std::vector<VadResult> process(const std::filesystem::path& audioFile);
    std::vector<VadResult> process(const audio::AudioPCMBuffer& buffer);

    /// One chunk fitted to 4096 samples (longer: its first 4096; shorter: extended with copies of
    /// its last sample, zeros when empty) after the state's context; an absent state is the
    /// initial one. Non-finite samples, a missing or short output, or a non-finite probability
    /// fail with modelProcessingFailed; a failed chunk changes nothing.
    VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& state = std::nullopt);

    /// Speech regions of the samples.
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config);
    /// Speech regions of the results of consecutive 4096-sample chunks of `totalSamples` samples.
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                          const VadSegmentationConfig& config) const;
    /// The samples of each speech region, in order.
    std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples,
                                                       const VadSegmentationConfig& config);

    /// The state a new stream starts from.
    VadStreamState makeStreamState() const;
    /// Runs one chunk (normally 4096 samples) and reports a speech start or end, if any. Event
    /// times are filled in seconds rounded to `timeResolution` places when `returnSeconds`. A
    /// failed step leaves the caller's state valid for a retry.
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config, bool returnSeconds,
                                          std::int64_t timeResolution);

    /// <application support>/Sonaric.
    static std::filesystem::path defaultBaseDirectory();

private:
    void loadModel(const std::optional<std::filesystem::path>& baseDirectory);
    void loadTimed(const std::optional<std::filesystem::path>& baseDirectory);
    VadResult processChunkLocked(std::span<const float> chunk, const std::optional<VadState>& state);
    struct StepOutput {
        float probability = 0;
        std::vector<float> hiddenState;
        std::vector<float> cellState;
    };
    StepOutput modelStep(std::span<const float> fittedChunk, const VadState& state);
    std::vector<VadResult> processLocked(std::span<const float> samples);

    AppLogger logger_{"VadManager"};
    VadConfig config_;
    AudioConverter audioConverter_;
    ANEMemoryOptimizer memoryOptimizer_;
    std::shared_ptr<coreml::MLModel> vadModel_;
    mutable std::mutex mutex_;
};

}  // namespace sonaric
