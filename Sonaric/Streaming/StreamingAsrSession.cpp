#include "Sonaric/Streaming/StreamingAsrSession.hpp"

#include "Sonaric/Streaming/StreamingAsrError.hpp"

#include <system_error>

namespace sonaric {

StreamingAsrSession::StreamingAsrSession(ModelLoader loader, StreamStarter starter)
    : loader_(std::move(loader)), starter_(std::move(starter)) {
    if (!loader_) {
        loader_ = [] {
            auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
            return std::optional<AsrModels>(AsrModels::load(folder, std::nullopt, AsrModelVersion::v3));
        };
    }
    if (!starter_) {
        starter_ = [](StreamingAsrManager& manager, const AsrModels& models, AudioSource source) { manager.start(models, source); };
    }
    logger_.info("Created new StreamingAsrSession");
}

void StreamingAsrSession::initialize() {
    std::lock_guard lock(mutex_);
    if (loadedModels_) {
        logger_.info("Models already loaded, skipping initialization");
        return;
    }
    logger_.info("Loading ASR models for session...");
    auto models = loader_();
    if (!models) return;
    loadedModels_ = std::move(models);
    logger_.info("ASR models loaded successfully");
}

std::shared_ptr<StreamingAsrManager> StreamingAsrSession::createStream(AudioSource source, const StreamingAsrConfig& config) {
    // Serialised as a whole, so two calls for one source cannot both start a recogniser.
    std::lock_guard lock(mutex_);
    if (auto it = streams_.find(source); it != streams_.end()) {
        logger_.warning(std::string("Stream already exists for source: ") + audioSourceName(source) + ". Returning existing stream.");
        return it->second;
    }
    if (!loadedModels_) initialize();
    if (!loadedModels_) throw StreamingAsrError::modelsNotLoaded();
    logger_.info(std::string("Creating new stream for source: ") + audioSourceName(source));
    auto manager = std::make_shared<StreamingAsrManager>(config);
    starter_(*manager, *loadedModels_, source);
    streams_[source] = manager;
    return manager;
}

std::shared_ptr<StreamingAsrManager> StreamingAsrSession::getStream(AudioSource source) const {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(source);
    return it == streams_.end() ? nullptr : it->second;
}

void StreamingAsrSession::removeStream(AudioSource source) {
    std::lock_guard lock(mutex_);
    if (streams_.erase(source)) logger_.info(std::string("Removed stream for source: ") + audioSourceName(source));
}

std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> StreamingAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

void StreamingAsrSession::cleanup() {
    Streams dropped;
    {
        std::lock_guard lock(mutex_);
        logger_.info("Cleaning up StreamingAsrSession...");
        for (auto& [source, manager] : streams_) {
            manager->cancel();
            logger_.info(std::string("Cancelled stream for source: ") + audioSourceName(source));
        }
        dropped = std::move(streams_);
        streams_.clear();
        loadedModels_.reset();
        logger_.info("StreamingAsrSession cleanup complete");
    }
    // Releasing the last reference of a recogniser waits for its final flush through the models:
    // that happens on the retiring thread, never in here.
    if (!dropped.empty()) retire(std::move(dropped));
}

void StreamingAsrSession::retire(Streams dropped) {
    std::lock_guard lock(retireMutex_);
    retireQueue_.push_back(std::move(dropped));
    if (!retirer_.joinable()) {
        try {
            retirer_ = std::thread([this] { retireLoop(); });
        } catch (const std::system_error& e) {
            // No thread to be had now: the recognisers wait in the queue for the next clean-up's
            // attempt, or for the destructor.
            logger_.warning(std::string("Could not start the thread that releases dropped streams: ") + e.what());
            return;
        }
    }
    retireWake_.notify_one();
}

void StreamingAsrSession::retireLoop() {
    std::unique_lock lock(retireMutex_);
    for (;;) {
        retireWake_.wait(lock, [this] { return retireStopping_ || !retireQueue_.empty(); });
        if (retireQueue_.empty()) return;
        Streams batch = std::move(retireQueue_.front());
        retireQueue_.pop_front();
        lock.unlock();
        batch.clear();
        lock.lock();
    }
}

StreamingAsrSession::~StreamingAsrSession() {
    {
        std::lock_guard lock(retireMutex_);
        retireStopping_ = true;
    }
    retireWake_.notify_all();
    if (retirer_.joinable()) retirer_.join();
    // Whatever no thread could take is released here (after the retiring thread, or without one).
    retireQueue_.clear();
}

bool StreamingAsrSession::modelsLoaded() const {
    std::lock_guard lock(mutex_);
    return loadedModels_.has_value();
}

}  // namespace sonaric
