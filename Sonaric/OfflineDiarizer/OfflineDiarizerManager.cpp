#include "Sonaric/OfflineDiarizer/OfflineDiarizerManager.hpp"

#include "Sonaric/Audio/ArrayAudioSampleSource.hpp"
#include "Sonaric/Audio/StreamingAudioSourceFactory.hpp"
#include "Sonaric/CoreMLSupport/ANEMemoryUtils.hpp"
#include "Sonaric/CoreMLSupport/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Sonaric/ModelStore/Repo.hpp"
#include "Sonaric/OfflineDiarizer/OfflineClusteringStage.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"
#include "Sonaric/OfflineDiarizer/OfflineEmbeddingExtractor.hpp"
#include "Sonaric/OfflineDiarizer/OfflineSegmentationProcessor.hpp"
#include "Sonaric/OfflineDiarizer/PLDATransform.hpp"
#include "Sonaric/Support/AsyncStream.hpp"
#include "Sonaric/Support/StringUtils.hpp"

#include <chrono>
#include <cstdio>
#include <future>
#include <stop_token>

namespace sonaric {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string threeDecimals(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : logger_("OfflineDiarizer"), config_(std::move(config)) {}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    models_ = std::move(models);
    logger_.info("Offline diarizer models initialized");
}

void OfflineDiarizerManager::purgeCachedRepository(const std::filesystem::path& directory) {
    const auto folder = directory / folderName(Repo::diarizer);
    if (std::filesystem::exists(folder)) std::filesystem::remove_all(folder);
}

void OfflineDiarizerManager::prepareModels(const std::optional<std::filesystem::path>& directory, bool forceRedownload) {
    if (!forceRedownload && models_) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    const auto folder = (directory ? *directory : OfflineDiarizerModels::defaultModelsDirectory()).lexically_normal();
    if (forceRedownload) {
        try {
            purgeCachedRepository(folder);
        } catch (const std::exception& error) {
            logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") + error.what());
        }
    }
    try {
        initialize(OfflineDiarizerModels::load(folder));
        prewarm();
        logger_.info("Offline diarizer models loaded from " + folder.string());
        return;
    } catch (const std::exception& error) {
        logger_.error(std::string("Initial offline diarizer model load failed: ") + error.what());
        logger_.info("Attempting fallback download and compilation");
    }
    try {
        purgeCachedRepository(folder);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Failed to remove cached diarizer repo before fallback: ") + error.what());
    }
    try {
        initialize(OfflineDiarizerModels::load(folder));
    } catch (const std::exception& error) {
        logger_.error(std::string("Fallback offline diarizer model load failed: ") + error.what());
        throw;
    }
    prewarm();
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.2f", models_->compilationDuration);
    logger_.info(std::string("Fallback download + compile completed in ") + seconds + "s at " + folder.string());
}

void OfflineDiarizerManager::prewarm() {
    // Never throws: a warm-up that fails (a model with other inputs, a window that cannot be
    // laid out) is only logged, so it can never make a good cache look damaged.
    auto start = Clock::now();
    try {
        prewarmSegmentation(*models_->segmentationModel, config_.samplesPerWindow());
        logger_.debug("Segmentation model prewarmed in " + threeDecimals(secondsSince(start)) + "s");
    } catch (const std::exception& error) {
        logger_.debug(std::string("Segmentation prewarm skipped: ") + error.what());
    }
    start = Clock::now();
    try {
        const auto window = config_.samplesPerWindow();
        OfflineEmbeddingExtractor extractor(models_->fbankModel, models_->embeddingModel,
                                            PLDATransform(models_->pldaRhoModel, models_->pldaPsi), config_);
        SegmentationOutput one;
        one.logProbs = {{{0.0f}}};
        one.speakerWeights = {{{1.0f}}};
        one.numChunks = one.numFrames = one.numSpeakers = 1;
        one.chunkOffsets = {0.0};
        one.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
        extractor.extractEmbeddings(std::vector<float>(static_cast<size_t>(window), 0.0f), one);
        logger_.debug("Embedding stack prewarmed in " + threeDecimals(secondsSince(start)) + "s");
    } catch (const std::exception& error) {
        logger_.debug(std::string("Embedding prewarm skipped: ") + error.what());
    }
}

void OfflineDiarizerManager::prewarmSegmentation(coreml::MLModel& model, int64_t window) {
    // One prediction on a silent window of the run's size.
    const auto audio = std::make_shared<coreml::MLMultiArray>(std::vector<int64_t>{1, 1, window}, coreml::MLMultiArrayDataType::float32);
    ZeroCopyDiarizerFeatureProvider provider({{"audio", coreml::MLFeatureValue::withMultiArray(audio)}});
    prefetchToNeuralEngine(*audio);
    model.prediction(provider);
}

DiarizationResult OfflineDiarizerManager::process(const std::vector<float>& audio) {
    const ArrayAudioSampleSource source(audio);
    return process(source, 0.0);
}

DiarizationResult OfflineDiarizerManager::processFile(const std::filesystem::path& url) {
    const StreamingAudioSourceFactory factory;
    auto [source, seconds] = factory.makeDiskBackedSource(url, config_.segmentation.sampleRate);
    try {
        auto result = process(source, seconds);
        source.cleanup();
        return result;
    } catch (...) {
        source.cleanup();
        throw;
    }
}

DiarizationResult OfflineDiarizerManager::process(const StreamingAudioSampleSource& audioSource,
                                                  double audioLoadingSeconds) {
    config_.validate();
    if (!models_) prepareModels();
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    const auto config = config_;
    const auto models = *models_;
    const auto runStart = Clock::now();

    const int64_t samples = audioSource.sampleCount();
    const int64_t step = config.samplesPerStep();
    const int64_t windows = samples > 0 ? (samples + step - 1) / step : 0;
    auto [stream, continuation] = AsyncStream<SegmentationChunk>::make();
    continuation.onTermination([this](AsyncStream<SegmentationChunk>::Termination termination) {
        if (termination == AsyncStream<SegmentationChunk>::Termination::cancelled) {
            logger_.debug("Embedding extraction stopped reading; segmentation chunks are no longer kept");
        }
    });
    std::stop_source stop;
    auto segmentationTask = std::async(std::launch::async, [&, continuation = continuation] {
        const auto start = Clock::now();
        try {
            OfflineSegmentationProcessor processor;
            auto output = processor.process(
                audioSource, *models.segmentationModel, config,
                [&](const SegmentationChunk& chunk) {
                    // Once the embedding stage has stopped reading (it failed), the chunks are
                    // no longer kept for it; segmentation still runs to the end.
                    const bool wanted = continuation.yield(chunk);
                    if (progressHandler_) progressHandler_(chunk.chunkIndex + 1, windows);
                    return !wanted;
                },
                stop.get_token());
            continuation.finish();
            return std::make_pair(std::move(output), secondsSince(start));
        } catch (...) {
            continuation.finish(std::current_exception());
            throw;
        }
    });
    auto embeddingTask = std::async(std::launch::async, [&, stream = stream] {
        const auto start = Clock::now();
        try {
            // Inside the try: models the extractor refuses end the reading as any later failure does.
            OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                                PLDATransform(models.pldaRhoModel, models.pldaPsi), config,
                                                models.embeddingInstances);
            auto embeddings = extractor.extractEmbeddings(audioSource, stream, stop.get_token());
            return std::make_pair(std::move(embeddings), secondsSince(start));
        } catch (...) {
            stream.cancel();  // drops what is buffered and tells segmentation to stop handing chunks over
            throw;
        }
    });

    std::pair<SegmentationOutput, double> segmentation;
    std::pair<std::vector<TimedEmbedding>, double> embedding;
    try {
        segmentation = segmentationTask.get();
    } catch (...) {
        stop.request_stop();
        try {
            embeddingTask.get();
        } catch (...) {
        }
        throw;
    }
    try {
        embedding = embeddingTask.get();
    } catch (...) {
        stop.request_stop();
        throw;
    }
    logger_.debug("Segmentation completed in " + StringUtils::decimalText(segmentation.second) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(embedding.first.size()) + " vectors in " +
                  StringUtils::decimalText(embedding.second) + "s (async)");

    const OfflineClusteringStage stage(config, models.pldaPsi);
    auto clustered = stage.run(segmentation.first, embedding.first);

    const double elapsed = secondsSince(runStart);
    const double inference = segmentation.second + embedding.second + clustered.clusteringSeconds;
    double post = elapsed - inference;
    if (!(post > 0)) post = 0;
    DiarizationResult result;
    result.segments = std::move(clustered.segments);
    result.speakerDatabase = std::move(clustered.speakerDatabase);
    result.timings = PipelineTimings(models.compilationDuration, audioLoadingSeconds, segmentation.second,
                                     embedding.second, clustered.clusteringSeconds, post);
    return result;
}

}  // namespace sonaric
