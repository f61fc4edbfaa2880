#pragma once

#include "Sonaric/Audio/StreamingAudioSampleSource.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Diarizer/DiarizationResult.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizerConfig.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizerModels.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace sonaric {

/// Finds who speaks when in a whole recording: segmentation and embedding extraction run side by
/// side on two threads, then clustering and reconstruction on the calling thread. Not
/// thread-safe: do not prepare models while a process call runs on the same manager.
class OfflineDiarizerManager {
public:
    explicit OfflineDiarizerManager(OfflineDiarizerConfig config);

    const OfflineDiarizerConfig& config() const { return config_; }
    bool hasModels() const { return models_.has_value(); }

    /// Called from the segmentation thread after each analysed window with the windows done and
    /// the windows of the whole recording, for a progress display on long recordings.
    using ProgressHandler = std::function<void(int64_t done, int64_t total)>;
    void setProgressHandler(ProgressHandler handler) { progressHandler_ = std::move(handler); }

    /// Installs loaded models (replacing any); no warm-up.
    void initialize(OfflineDiarizerModels models);
    /// Loads the models from `directory` (default: OfflineDiarizerModels::defaultModelsDirectory()),
    /// once more after purging the cached repository when the first load fails. Skips the load
    /// when models are present unless `forceRedownload`.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       bool forceRedownload = false);

    /// Samples at the configured sample rate.
    DiarizationResult process(const std::vector<float>& audio);
    DiarizationResult process(const StreamingAudioSampleSource& audioSource, double audioLoadingSeconds);
    /// An audio file of any readable format, converted to mono at the configured rate through a
    /// temporary file that is deleted afterwards.
    DiarizationResult processFile(const std::filesystem::path& url);

private:
    /// The warm-up after a load: each stage once on silence. Never throws.
    void prewarm();
    static void prewarmSegmentation(coreml::MLModel& model, int64_t window);
    static void purgeCachedRepository(const std::filesystem::path& directory);

    AppLogger logger_;
    OfflineDiarizerConfig config_;
    std::optional<OfflineDiarizerModels> models_;
    ProgressHandler progressHandler_;
};

}  // namespace sonaric
