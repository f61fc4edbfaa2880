#include "Sonaric/Diarizer/SortformerDiarizer.hpp"

#include "Sonaric/Diarizer/SortformerError.hpp"
#include "Sonaric/Diarizer/SortformerFeatureLoader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>

namespace sonaric {

namespace {

constexpr int N = SortformerConfig::numSpeakers;
constexpr std::size_t D = SortformerConfig::preEncoderDims;
constexpr std::size_t W = SortformerConfig::melFeatures;

void requireFinite(std::span<const float> samples) {
    if (!std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); })) {
        throw SortformerError::invalidAudioData();
    }
}

}  // namespace

/// Holds the diarizer's lock for one public operation. The lock is not re-entrant, so a call
/// from the thread that already holds it (the progress callback) is refused.
class SortformerDiarizer::Hold {
public:
    explicit Hold(const SortformerDiarizer& owner) : owner_(owner) {
        if (owner.owner_.load() == std::this_thread::get_id()) {
            throw SortformerError::invalidState("the diarizer was called from its own progress callback");
        }
        lock_ = std::unique_lock(owner.lock_);
        owner.owner_.store(std::this_thread::get_id());
    }
    ~Hold() { owner_.owner_.store(std::thread::id()); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    const SortformerDiarizer& owner_;
    std::unique_lock<std::mutex> lock_;
};

SortformerDiarizer::SortformerDiarizer(const SortformerConfig& config, const SortformerPostProcessingConfig& postProcessingConfig)
    : timeline_(postProcessingConfig),
      state_(config),
      config_(config),
      logger_("SortformerDiarizerPipeline"),
      stateUpdater_(config) {
    resetBuffers();
}

SortformerTimeline SortformerDiarizer::timeline() const {
    Hold hold(*this);
    return timeline_;
}

SortformerStreamingState SortformerDiarizer::state() const {
    Hold hold(*this);
    return state_;
}

int SortformerDiarizer::numFramesProcessed() const {
    Hold hold(*this);
    return numFramesProcessed_;
}

bool SortformerDiarizer::isAvailable() const {
    Hold hold(*this);
    return models_.has_value();
}

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    SortformerModels models = SortformerModels::load(config_, mainModelPath);
    const double duration = models.compilationDuration;
    {
        Hold hold(*this);
        models_ = std::move(models);
        freshStream();
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", duration);
    logger_.info(std::string("Sortformer initialized in ") + text + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
    Hold hold(*this);
    models_ = std::move(models);
    freshStream();
    logger_.info("Sortformer initialized with pre-loaded models");
}

void SortformerDiarizer::reset() {
    Hold hold(*this);
    freshStream();
    logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
    Hold hold(*this);
    models_.reset();
    state_.cleanup();
    resetBuffers();
    logger_.info("Sortformer resources cleaned up");
}

void SortformerDiarizer::freshStream() {
    state_ = SortformerStreamingState(config_);
    lastAudioSample_ = 0.0f;
    resetBuffers();
}

void SortformerDiarizer::resetBuffers() {
    audioBuffer_.clear();
    featureBuffer_.clear();
    lastAudioSample_ = 0.0f;
    startFeat_ = 0;
    diarizerChunkIndex_ = 0;
    timeline_.reset();
    featureBuffer_.reserve(static_cast<std::size_t>(config_.inputMelFrames() + config_.chunkMelFrames()) * W);
}

void SortformerDiarizer::addAudio(std::span<const float> samples) {
    requireFinite(samples);
    Hold hold(*this);
    appendAudio(samples);
}

std::optional<SortformerChunkResult> SortformerDiarizer::process() {
    Hold hold(*this);
    return processAvailableChunks();
}

std::optional<SortformerChunkResult> SortformerDiarizer::processSamples(std::span<const float> samples) {
    requireFinite(samples);
    Hold hold(*this);
    appendAudio(samples);
    return processAvailableChunks();
}

void SortformerDiarizer::appendAudio(std::span<const float> samples) {
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    preprocessAudioToFeatures();
}

void SortformerDiarizer::preprocessAudioToFeatures() {
    if (audioBuffer_.size() < static_cast<std::size_t>(SortformerConfig::melWindow)) return;
    const int have = static_cast<int>(featureBuffer_.size() / W);
    const int needed = startFeat_ + config_.chunkMelFrames() + config_.chunkRightContext * SortformerConfig::subsamplingFactor - have;
    if (needed < 1) return;
    const std::size_t required = !featureBuffer_.empty()
                                     ? static_cast<std::size_t>(needed) * SortformerConfig::melStride
                                     : static_cast<std::size_t>(SortformerConfig::melWindow +
                                                                (needed - 1) * SortformerConfig::melStride);
    if (audioBuffer_.size() < required) return;
    auto features = melSpectrogram_.computeFlat(audioBuffer_, lastAudioSample_);
    const int frames = features.melLength;
    if (frames < 1) return;
    featureBuffer_.insert(featureBuffer_.end(), features.mel.begin(),
                          features.mel.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(frames) * W));
    const std::size_t consumed = static_cast<std::size_t>(frames) * SortformerConfig::melStride;
    lastAudioSample_ = audioBuffer_[consumed - 1];
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
}

std::optional<std::pair<std::vector<float>, int>> SortformerDiarizer::getNextChunkFeatures() {
    const int frames = static_cast<int>(featureBuffer_.size() / W);
    const int lc = config_.chunkLeftContext * SortformerConfig::subsamplingFactor;
    const int rc = config_.chunkRightContext * SortformerConfig::subsamplingFactor;
    const int end = std::min(frames, startFeat_ + config_.chunkMelFrames());
    if (startFeat_ >= end) return std::nullopt;
    if (frames < end + rc) return std::nullopt;
    const int from = startFeat_ - std::min(startFeat_, lc);
    std::vector<float> window(featureBuffer_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(from) * W),
                              featureBuffer_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(end + rc) * W));
    const int rows = end + rc - from;
    startFeat_ = end;
    // Keep exactly the next window's left context in front of its chunk.
    const int drop = end - lc;
    if (drop >= 1) {
        featureBuffer_.erase(featureBuffer_.begin(),
                             featureBuffer_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(drop) * W));
        startFeat_ -= drop;
    }
    return std::make_pair(std::move(window), rows);
}

SortformerModels::MainModelOutput SortformerDiarizer::runModel(std::span<const float> window, int rows) {
    auto out = models_->runMainModel(window, rows, state_.spkcache, state_.spkcacheLength, state_.fifo, state_.fifoLength);
    // A length outside the output's rows cannot select embeddings; keep what exists.
    const long long available = static_cast<long long>(out.chunkEmbeddings.size());
    const long long wanted = std::clamp(static_cast<long long>(out.chunkLength) * static_cast<long long>(D), 0LL, available);
    out.chunkEmbeddings.resize(static_cast<std::size_t>(wanted));
    return out;
}

std::optional<SortformerChunkResult> SortformerDiarizer::processAvailableChunks() {
    if (!models_) throw SortformerError::notInitialized();
    std::vector<float> confirmedAll;
    int confirmedFrames = 0;
    std::vector<float> lastTentative;
    while (auto next = getNextChunkFeatures()) {
        const auto out = runModel(next->first, next->second);
        const int leftContext = diarizerChunkIndex_ < 1 ? 0 : config_.chunkLeftContext;
        auto update = stateUpdater_.streamingUpdate(state_, out.chunkEmbeddings, out.predictions, leftContext,
                                                    config_.chunkRightContext);
        confirmedAll.insert(confirmedAll.end(), update.confirmed.begin(), update.confirmed.end());
        confirmedFrames += update.confirmedFrameCount();
        lastTentative = std::move(update.tentative);
        ++diarizerChunkIndex_;
    }
    if (confirmedAll.empty()) return std::nullopt;
    SortformerChunkResult result;
    result.startFrame = numFramesProcessed_;
    result.speakerPredictions = std::move(confirmedAll);
    result.frameCount = confirmedFrames;
    result.tentativeFrameCount = static_cast<int>(lastTentative.size()) / N;
    result.tentativePredictions = std::move(lastTentative);
    numFramesProcessed_ += confirmedFrames;
    timeline_.addChunk(result);
    return result;
}

SortformerTimeline SortformerDiarizer::processComplete(std::span<const float> samples, const ProgressCallback& progress) {
    requireFinite(samples);
    Hold hold(*this);
    if (!models_) throw SortformerError::notInitialized();
    freshStream();
    SortformerFeatureLoader loader(config_, samples);
    const auto total = static_cast<std::int64_t>(samples.size());
    int done = 0;
    std::vector<float> all;
    std::vector<float> lastTentative;
    constexpr int factor = SortformerConfig::subsamplingFactor;
    while (auto window = loader.next()) {
        const auto out = runModel(window->chunkFeatures, window->chunkLength);
        // Mel rows to frames: the left context rounded to nearest, the right one up.
        const int leftContext = (window->leftOffset + factor / 2) / factor;
        const int rightContext = (window->rightOffset + factor - 1) / factor;
        auto update = stateUpdater_.streamingUpdate(state_, out.chunkEmbeddings, out.predictions, leftContext, rightContext);
        all.insert(all.end(), update.confirmed.begin(), update.confirmed.end());
        lastTentative = std::move(update.tentative);
        ++done;
        ++diarizerChunkIndex_;
        if (progress) {
            const auto processed = static_cast<std::int64_t>(diarizerChunkIndex_) * config_.chunkMelFrames() *
                                   SortformerConfig::melStride;
            progress(std::min(total, processed), total, done);
        }
    }
    // The last window's look-ahead frames are the recording's final frames.
    all.insert(all.end(), lastTentative.begin(), lastTentative.end());
    numFramesProcessed_ = static_cast<int>(all.size()) / N;
    if (config_.debugMode) {
        std::cout << "[DEBUG] Phase 2 complete: diarizerChunks=" << diarizerChunkIndex_ << ", totalProbs=" << all.size()
                  << ", totalFrames=" << numFramesProcessed_ << std::endl;
    }
    timeline_ = SortformerTimeline(all, timeline_.config(), true);
    return timeline_;
}

}  // namespace sonaric
