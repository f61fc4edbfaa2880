#include "Sonaric/Diarizer/DiarizerManager.hpp"

#include "Sonaric/Diarizer/DiarizerError.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace sonaric {

namespace {

using SteadyClock = std::chrono::steady_clock;

double secondsBetween(SteadyClock::time_point a, SteadyClock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

DiarizerManager::DiarizerManager(const DiarizerConfig& config)
    : logger_("Diarizer"),
      config_(config),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      speakerManager_(std::make_unique<SpeakerManager>(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f,
                                                       config.minSpeechDuration, config.minEmbeddingUpdateDuration)) {}

void DiarizerManager::initialize(const DiarizerModels& models) {
    logger_.info("Initializing diarization system");
    embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_ = models;
}

void DiarizerManager::cleanup() {
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

AudioValidationResult DiarizerManager::validateAudio(std::span<const float> samples) const {
    return AudioValidation::validateAudio(samples);
}

bool DiarizerManager::validateEmbedding(std::span<const float> embedding) const {
    return AudioValidation::validateEmbedding(embedding);
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers) {
    speakerManager_->initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

DiarizationResult DiarizerManager::diarize(std::span<const float> samples, int sampleRate, double startTime) {
    if (!models_) throw DiarizerError::notInitialized();
    config_.validate();
    const double chunkSeconds = config_.chunkSeconds();
    const double overlapSeconds = config_.overlapSeconds();
    // The models take one 10 s window: a chunk longer than that at this call's sample rate
    // would be cut silently.
    if (chunkSeconds * sampleRate > segmentationChunkSamples || sampleRate <= 0) {
        throw DiarizerError::processingFailed("Chunk duration must be between 1 and 10 seconds of 16 kHz audio");
    }
    // One sample that is not a number would make every score of its chunk NaN, and the chunk
    // silently yield no speaker: such audio is refused as a whole, as the other paths do.
    if (!std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); })) {
        throw DiarizerError::invalidAudioData();
    }
    const auto chunkSize = static_cast<std::int64_t>(chunkSeconds) * sampleRate;
    // The step is worked out in seconds: an overlap of any size must neither overflow nor wrap.
    // An overlap longer than the chunk processes no chunk; a step beyond the audio, one.
    const double stepSeconds = chunkSeconds - overlapSeconds;
    const std::int64_t step = stepSeconds < 0 ? -1
                              : stepSeconds * sampleRate >= static_cast<double>(samples.size()) + 1
                                  ? static_cast<std::int64_t>(samples.size()) + 1
                                  : static_cast<std::int64_t>(stepSeconds) * sampleRate;

    std::vector<float> buffer(static_cast<std::size_t>(std::max<std::int64_t>(chunkSize, 1)), 0.0f);
    DiarizationResult result;
    double segmentationSum = 0, embeddingSum = 0, clusteringSum = 0;
    const auto count = static_cast<std::int64_t>(samples.size());
    if (step > 0) {
        for (std::int64_t start = 0; start < count; start += step) {
            const std::int64_t end = std::min(start + chunkSize, count);
            const double offset = static_cast<double>(start) / sampleRate + startTime;
            auto chunk = processChunk(samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)),
                                      offset, buffer, chunkSize);
            for (auto& s : chunk.segments) result.segments.push_back(std::move(s));
            segmentationSum += chunk.segmentationSeconds;
            embeddingSum += chunk.embeddingSeconds;
            clusteringSum += chunk.clusteringSeconds;
        }
    }
    const auto postStart = SteadyClock::now();
    const double postProcessing = secondsBetween(postStart, SteadyClock::now());
    if (!config_.debugMode) return result;

    std::map<std::string, std::vector<float>> database;
    for (const auto& [id, speaker] : speakerManager_->getAllSpeakers()) database[id] = speaker->currentEmbedding;
    result.speakerDatabase = std::move(database);
    result.timings = PipelineTimings(models_->compilationDuration, 0, segmentationSum, embeddingSum, clusteringSum,
                                     postProcessing);
    return result;
}

DiarizerManager::ChunkOutput DiarizerManager::processChunk(std::span<const float> chunk, double chunkOffset,
                                                           std::vector<float>& buffer, std::int64_t chunkSize) {
    ChunkOutput out;
    auto mark = SteadyClock::now();
    if (static_cast<std::int64_t>(buffer.size()) != chunkSize) buffer.assign(static_cast<std::size_t>(chunkSize), 0.0f);
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    std::copy_n(chunk.begin(), std::min(chunk.size(), buffer.size()), buffer.begin());

    const auto segmentation = segmentationProcessor_.getSegments(buffer, *models_->segmentationModel, segmentationChunkSamples);
    auto now = SteadyClock::now();
    out.segmentationSeconds = secondsBetween(mark, now);
    mark = now;
    if (!embeddingExtractor_) throw DiarizerError::notInitialized();

    const auto& track = segmentation.segments.front();
    const std::size_t frames = track.size();
    std::vector<std::vector<float>> masks(3, std::vector<float>(frames, 0.0f));
    std::vector<float> activity(3, 0.0f);
    for (std::size_t f = 0; f < frames; ++f) {
        const auto& row = track[f];
        const float active = row[0] + row[1] + row[2];
        for (std::size_t s = 0; s < 3; ++s) {
            if (active < 2.0f) masks[s][f] = row[s];
            activity[s] += row[s];
        }
    }
    const auto embeddings = embeddingExtractor_->getEmbeddings(buffer, masks, config_.minActiveFramesCount);
    now = SteadyClock::now();
    out.embeddingSeconds = secondsBetween(mark, now);
    mark = now;

    std::vector<std::string> ids(3);
    for (std::size_t s = 0; s < 3 && s < embeddings.size(); ++s) {
        if (activity[s] > config_.minActiveFramesCount && AudioValidation::validateEmbedding(embeddings[s])) {
            const float speech = activity[s] * static_cast<float>(frameSeconds);
            if (auto speaker = speakerManager_->assignSpeaker(embeddings[s], speech)) ids[s] = speaker->id();
        }
    }
    out.clusteringSeconds = secondsBetween(mark, SteadyClock::now());

    std::vector<TimedSpeakerSegment> turns;
    auto close = [&](std::size_t s, std::size_t a, std::size_t b) {
        const double start = static_cast<double>(a) * frameSeconds + chunkOffset;
        const double end = static_cast<double>(b) * frameSeconds + chunkOffset;
        if (static_cast<double>(config_.minSpeechDuration) > end - start) return;
        float sum = 0.0f;
        for (float v : embeddings[s]) sum += v * v;
        const float quality = (activity[s] / static_cast<float>(b - a)) * std::min(std::sqrt(sum) / 10.0f, 1.0f);
        turns.emplace_back(ids[s], embeddings[s], static_cast<float>(start), static_cast<float>(end), quality);
    };
    for (std::size_t s = 0; s < 3; ++s) {
        if (ids[s].empty() || s >= embeddings.size()) continue;
        bool open = false;
        std::size_t startFrame = 0;
        for (std::size_t f = 0; f < frames; ++f) {
            const auto& row = track[f];
            bool otherLoud = false;
            for (std::size_t o = 0; o < 3; ++o) {
                if (o != s && row[o] > 0.3f) otherLoud = true;
            }
            const float value = row[s];
            if (std::isnan(value)) continue;
            const bool active = value > (otherLoud ? 0.15f : 0.3f);
            if (active && !open) {
                startFrame = f;
                open = true;
            } else if (!active && open) {
                close(s, startFrame, f);
                open = false;
            }
        }
        if (open) close(s, startFrame, frames);
    }
    std::stable_sort(turns.begin(), turns.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
    out.segments = std::move(turns);
    return out;
}

}  // namespace sonaric
