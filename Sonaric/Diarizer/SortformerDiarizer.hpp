#pragma once

#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Diarizer/SortformerChunkResult.hpp"
#include "Sonaric/Diarizer/SortformerConfig.hpp"
#include "Sonaric/Diarizer/SortformerModels.hpp"
#include "Sonaric/Diarizer/SortformerPostProcessingConfig.hpp"
#include "Sonaric/Diarizer/SortformerStateUpdater.hpp"
#include "Sonaric/Diarizer/SortformerStreamingState.hpp"
#include "Sonaric/Diarizer/SortformerTimeline.hpp"
#include "Sonaric/Features/NeMoMelSpectrogram.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace sonaric {

/// Streaming speaker diarization into four speaker slots with the Sortformer model: 16 kHz mono
/// samples arrive in pieces of any size, become log-mel frames, and every window of chunk plus
/// left and right context runs through the model together with the stream's speaker cache and
/// FIFO. Each processing call reports the confirmed frames' probabilities (and the look-ahead
/// frames' as tentative) and feeds them to the timeline, which forms the segments. A whole
/// recording can also be diarized in one call, with progress.
///
/// One lock serialises every public operation, model runs included. It is not re-entrant: an
/// operation called from the progress callback (on the same thread) fails with invalidState
/// instead of deadlocking.
class SortformerDiarizer {
public:
    /// (processed samples, total samples, windows processed).
    using ProgressCallback = std::function<void(std::int64_t, std::int64_t, int)>;

    explicit SortformerDiarizer(const SortformerConfig& config = SortformerConfig::defaults(),
                                const SortformerPostProcessingConfig& postProcessingConfig =
                                    SortformerPostProcessingConfig::defaults());

    const SortformerConfig& config() const { return config_; }
    /// A copy of the stream's timeline.
    SortformerTimeline timeline() const;
    /// A copy of the streaming state.
    SortformerStreamingState state() const;
    int numFramesProcessed() const;
    bool isAvailable() const;

    /// Compiles and loads the model package at `mainModelPath` (without holding the lock), then
    /// starts a fresh stream with it. A load error propagates and changes nothing.
    void initialize(const std::filesystem::path& mainModelPath);
    /// Starts a fresh stream with models loaded elsewhere.
    void initialize(SortformerModels models);
    /// A fresh stream with the same models. The count of reported frames goes on.
    void reset();
    /// Drops the models and empties the state.
    void cleanup();

    /// Buffers samples and computes the mel frames the next window needs. Samples that are not
    /// finite fail with invalidAudioData and are not buffered.
    void addAudio(std::span<const float> samples);
    /// Runs every window the buffered frames allow; nothing when none is complete.
    std::optional<SortformerChunkResult> process();
    /// addAudio and process in one locked step.
    std::optional<SortformerChunkResult> processSamples(std::span<const float> samples);
    /// Diarizes a whole recording from a fresh stream and returns its finalized timeline, which
    /// the diarizer then holds. `progress` is called on this thread after every window, under the
    /// lock: it must not call the diarizer.
    SortformerTimeline processComplete(std::span<const float> samples, const ProgressCallback& progress = {});

private:
    class Hold;

    void freshStream();
    void resetBuffers();
    void appendAudio(std::span<const float> samples);
    void preprocessAudioToFeatures();
    std::optional<std::pair<std::vector<float>, int>> getNextChunkFeatures();
    std::optional<SortformerChunkResult> processAvailableChunks();
    SortformerModels::MainModelOutput runModel(std::span<const float> window, int rows);

    mutable std::mutex lock_;
    mutable std::atomic<std::thread::id> owner_{};
    SortformerTimeline timeline_;
    SortformerStreamingState state_;
    int numFramesProcessed_ = 0;
    SortformerConfig config_;
    AppLogger logger_;
    SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> models_;
    NeMoMelSpectrogram melSpectrogram_;
    std::vector<float> audioBuffer_;
    float lastAudioSample_ = 0.0f;
    std::vector<float> featureBuffer_;
    int startFeat_ = 0;
    int diarizerChunkIndex_ = 0;
};

}  // namespace sonaric
