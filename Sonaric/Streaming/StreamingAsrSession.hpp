#pragma once

#include "Sonaric/ASR/AsrModels.hpp"
#include "Sonaric/ASR/AudioSource.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Streaming/StreamingAsrConfig.hpp"
#include "Sonaric/Streaming/StreamingAsrManager.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace sonaric {

/// Several audio sources (microphone and system audio) transcribed at once over one load of
/// the Parakeet models: at most one sliding-window recogniser per source, each with its own
/// offline recogniser and decoder state. Operations are serialised.
class StreamingAsrSession {
public:
    /// Fetches and loads the models (default: the Parakeet v3 models of the model store).
    using ModelLoader = std::function<std::optional<AsrModels>()>;
    /// Starts a new recogniser for a source over the shared models (default:
    /// StreamingAsrManager::start(models, source)).
    using StreamStarter = std::function<void(StreamingAsrManager&, const AsrModels&, AudioSource)>;

    explicit StreamingAsrSession(ModelLoader loader = {}, StreamStarter starter = {});
    ~StreamingAsrSession();
    StreamingAsrSession(const StreamingAsrSession&) = delete;
    StreamingAsrSession& operator=(const StreamingAsrSession&) = delete;

    /// Loads the shared models unless they are loaded; the loader's error is thrown.
    void initialize();
    /// The source's recogniser, created and started over the shared models when there is none
    /// (loading them first). Throws StreamingAsrError::modelsNotLoaded when no models could be
    /// had, and the start's error (the source then keeps no recogniser).
    std::shared_ptr<StreamingAsrManager> createStream(AudioSource source, const StreamingAsrConfig& config);
    std::shared_ptr<StreamingAsrManager> getStream(AudioSource source) const;
    /// Forgets the source's recogniser without cancelling it.
    void removeStream(AudioSource source);
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> activeStreams() const;
    /// Cancels every recogniser, forgets them and drops the models; returns at once. Recognisers
    /// no one else holds finish flushing what they had buffered on the session's one retiring
    /// thread, which the session's destructor waits for.
    void cleanup();

    bool modelsLoaded() const;

private:
    using Streams = std::map<AudioSource, std::shared_ptr<StreamingAsrManager>>;

    void retire(Streams dropped);
    void retireLoop();

    AppLogger logger_{"StreamingSession"};
    ModelLoader loader_;
    StreamStarter starter_;
    mutable std::recursive_mutex mutex_;
    std::optional<AsrModels> loadedModels_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> streams_;
    /// Recognisers that clean-up dropped, released one batch after another on one thread (their
    /// last flush runs there), started at the first clean-up that drops any.
    std::mutex retireMutex_;
    std::condition_variable retireWake_;
    std::deque<Streams> retireQueue_;
    bool retireStopping_ = false;
    std::thread retirer_;
};

}  // namespace sonaric
