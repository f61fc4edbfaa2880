#include "Sonaric/OfflineDiarizer/OfflineSegmentationProcessor.hpp"

#include "Sonaric/CoreMLSupport/ANEMemoryUtils.hpp"
#include "Sonaric/CoreMLSupport/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"
#include "Sonaric/OfflineDiarizer/ProfilingLog.hpp"
#include "Sonaric/Support/VectorMath.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace sonaric {

namespace {

std::string listText(const std::vector<std::string>& names) {
    std::string text = "[";
    for (size_t i = 0; i < names.size(); ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

const std::vector<std::vector<float>>& membership() {
    static const auto matrix = [] {
        const auto& table = OfflineSegmentationProcessor::powerset();
        std::vector<std::vector<float>> rows(OfflineSegmentationProcessor::localSpeakers,
                                             std::vector<float>(table.size(), 0.0f));
        for (size_t k = 0; k < table.size(); ++k) {
            for (int s : table[k]) {
                if (s >= 0 && s < OfflineSegmentationProcessor::localSpeakers) rows[static_cast<size_t>(s)][k] = 1.0f;
            }
        }
        return rows;
    }();
    return matrix;
}

std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

/// What a run learns about the model's decisions, for the log: per powerset entry how often it
/// won and its summed probability, the frames counted as speech by the empty class, and the
/// winning probability on frames whose winner holds a speaker.
struct DecisionStatistics {
    static constexpr float thresholds[9] = {0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.98f, 0.99f, 0.995f, 0.999f};
    std::vector<int64_t> winners = std::vector<int64_t>(8, 0);
    std::vector<float> probabilitySums = std::vector<float>(8, 0.0f);
    int64_t speechMaskFrames = 0;
    int64_t speechFrames = 0;
    double winningSum = 0;
    float winningMin = 1.0f;
    float winningMax = 0.0f;
    int64_t histogram[9] = {};
    double emptySum = 0;

    void add(const float* scores, const std::vector<float>& logProbs, float speechThreshold) {
        const auto classes = static_cast<int64_t>(logProbs.size());
        int64_t winner = 0;
        float best = -std::numeric_limits<float>::max();
        for (int64_t k = 0; k < classes; ++k) {
            if (scores[k] > best) {
                best = scores[k];
                winner = k;
            }
        }
        float p[8] = {};
        for (int64_t k = 0; k < std::min<int64_t>(classes, 8); ++k) {
            p[k] = std::exp(logProbs[static_cast<size_t>(k)]);
            probabilitySums[static_cast<size_t>(k)] += p[k];
        }
        if (winner < 8) ++winners[static_cast<size_t>(winner)];
        const auto entry = static_cast<size_t>(std::min<int64_t>(winner, 7));
        const auto& table = OfflineSegmentationProcessor::powerset();
        const bool speech = std::any_of(table[entry].begin(), table[entry].end(),
                                        [](int s) { return s >= 0 && s < OfflineSegmentationProcessor::localSpeakers; });
        const float q = p[entry];
        if (speech) {
            ++speechFrames;
            winningMin = std::min(winningMin, q);
            winningMax = std::max(winningMax, q);
            for (int t = 0; t < 9; ++t) histogram[t] += thresholds[t] <= q;
            winningSum += q;
            emptySum += p[0];
        }
        if (std::clamp(1.0f - p[0], 0.0f, 1.0f) >= speechThreshold) ++speechMaskFrames;
    }

    void log(const AppLogger& logger, int64_t frames, int64_t chunks, double frameDuration) const {
        int64_t total = 0;
        for (int64_t w : winners) total += w;
        if (total > 0) {
            const int64_t speech = total - winners[0];
            logger.debug("Segmentation histogram: speechFrames=" + std::to_string(speech) + " totalFrames=" + std::to_string(total) +
                         " speechRatio=" + formatted("%.3f", static_cast<double>(speech) / static_cast<double>(total)) +
                         " avgNonSpeechProb=" + formatted("%.3f", probabilitySums[0] / static_cast<double>(total)));
        }
        const int64_t allFrames = frames * chunks;
        if (allFrames > 0) {
            logger.debug("Segmentation mask speech frames = " + std::to_string(speechMaskFrames) + " / " + std::to_string(allFrames) +
                         " (ratio=" + formatted("%.3f", static_cast<double>(speechMaskFrames) / static_cast<double>(allFrames)) +
                         ", speechSeconds\u2248" + formatted("%.1f", frameDuration * static_cast<double>(speechMaskFrames)) + "s)");
        }
        if (speechFrames > 0) {
            const auto c = static_cast<double>(speechFrames);
            logger.debug("Winning speaker probability stats: count=" + std::to_string(speechFrames) +
                         ", avg=" + formatted("%.3f", winningSum / c) + ", min=" + formatted("%.3f", winningMin) +
                         ", max=" + formatted("%.3f", winningMax));
            std::string line = "Winning probability distribution ";
            for (int t = 0; t < 9; ++t) {
                line += (t ? ", \u2265" : "\u2265") + formatted("%.3f", thresholds[t]) + ":" + std::to_string(histogram[t]);
            }
            logger.debug(line);
            logger.debug("Empty-class probability on speech frames: avg=" + formatted("%.3f", emptySum / c));
        }
    }
};

}  // namespace

const std::vector<std::vector<int>>& OfflineSegmentationProcessor::powerset() {
    static const std::vector<std::vector<int>> table{{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    return table;
}

OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : logger_("OfflineSegmentation"), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

void OfflineSegmentationProcessor::decodeFrame(const float* scores, int64_t classes, std::vector<float>& logProbs,
                                               std::vector<float>& speakerWeights) {
    const std::span<const float> row(scores, static_cast<size_t>(classes));
    const float total = logSumExp(row);
    logProbs.resize(static_cast<size_t>(classes));
    std::vector<float> probabilities(powerset().size(), 0.0f);
    for (int64_t k = 0; k < classes; ++k) {
        logProbs[static_cast<size_t>(k)] = scores[k] - total;
        if (static_cast<size_t>(k) < probabilities.size()) probabilities[static_cast<size_t>(k)] = std::exp(logProbs[static_cast<size_t>(k)]);
    }
    speakerWeights = matrixVectorProduct(membership(), probabilities);
    for (float& w : speakerWeights) w = std::clamp(w, 0.0f, 1.0f);
}

void OfflineSegmentationProcessor::warmUp(coreml::MLModel& model, int64_t chunkSize) {
    try {
        const auto array = memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(chunkSize),
                                                             {1, 1, chunkSize}, coreml::MLMultiArrayDataType::float32);
        array->fill(0.0);
        ZeroCopyDiarizerFeatureProvider provider({{"audio", coreml::MLFeatureValue::withMultiArray(array)}});
        prefetchToNeuralEngine(*array);
        model.prediction(provider);
    } catch (const std::exception& error) {
        logger_.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
    }
}

SegmentationOutput OfflineSegmentationProcessor::process(const StreamingAudioSampleSource& audioSource,
                                                         coreml::MLModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler, std::stop_token stop) {
    const int64_t total = audioSource.sampleCount();
    if (total <= 0) throw OfflineDiarizationError::noSpeechDetected();
    const int64_t window = config.samplesPerWindow();
    const int64_t step = config.samplesPerStep();
    const auto sampleRate = static_cast<double>(config.segmentation.sampleRate);
    logger_.debug("Offline segmentation: chunkSize=" + std::to_string(window) + ", stepSize=" + std::to_string(step) +
                  ", totalSamples=" + std::to_string(total));
    warmUp(segmentationModel, window);

    using Clock = std::chrono::steady_clock;
    Clock::duration prepareTime{}, predictionTime{};
    int64_t windowsSent = 0;
    SegmentationOutput output;
    output.numSpeakers = localSpeakers;
    DecisionStatistics statistics;
    // Used only for the statistics: the speech-mask count and the chunk-0 counts.
    const float speechThreshold = config.segmentation.speechOnsetThreshold;
    bool handlerWanted = static_cast<bool>(chunkHandler);
    std::vector<float> buffer(static_cast<size_t>(window), 0.0f);
    int64_t previousOffset = -1;
    int64_t nextOffset = 0;
    double frameDuration = 0;

    auto checkStop = [&] {
        if (stop.stop_requested()) throw OfflineDiarizationError::processingFailed("Segmentation was cancelled");
    };
    checkStop();
    while (true) {
        std::vector<int64_t> offsets;
        while (static_cast<int64_t>(offsets.size()) < batchLimit && nextOffset < total) {
            offsets.push_back(nextOffset);
            nextOffset += step;
        }
        if (offsets.empty()) {
            if (output.numChunks == 0) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
            break;
        }
        const auto n = static_cast<int64_t>(offsets.size());
        const auto prepareStart = Clock::now();
        const auto input = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(n) + "_" + std::to_string(window), {n, 1, window},
            coreml::MLMultiArrayDataType::float32);
        auto* rows = static_cast<float*>(input->dataPointer());
        for (int64_t i = 0; i < n; ++i) {
            const int64_t o = offsets[static_cast<size_t>(i)];
            if (step < window && previousOffset >= 0 && o == previousOffset + step) {
                // Consecutive windows share all but `step` samples: slide and read only the tail.
                std::move(buffer.begin() + step, buffer.end(), buffer.begin());
                float* tail = buffer.data() + (window - step);
                std::fill(tail, tail + step, 0.0f);
                const int64_t p = o + window - step;
                const int64_t available = total - p;
                if (available > 0) audioSource.copySamples(tail, p, std::min(available, step));
            } else {
                std::fill(buffer.begin(), buffer.end(), 0.0f);
                audioSource.copySamples(buffer.data(), o, std::min(window, total - o));
            }
            // Rows of an aligned array are padded to a multiple of 16 values: row i starts at
            // its stride, not at i × W.
            std::copy(buffer.begin(), buffer.end(), rows + i * input->strides()[0]);
            previousOffset = o;
        }
        prepareTime += Clock::now() - prepareStart;
        windowsSent += n;

        const auto predictionStart = Clock::now();
        ZeroCopyDiarizerFeatureProvider provider({{"audio", coreml::MLFeatureValue::withMultiArray(input)}});
        prefetchToNeuralEngine(*input);
        checkStop();
        const auto prediction = segmentationModel.prediction(provider);
        predictionTime += Clock::now() - predictionStart;

        std::shared_ptr<coreml::MLMultiArray> scores;
        for (const char* name : {"segments", "log_probs"}) {
            if (auto value = prediction->featureValue(name); value && value->multiArrayValue()) {
                scores = value->multiArrayValue();
                break;
            }
        }
        const auto names = prediction->featureNames();
        if (!scores) {
            for (const auto& name : names) {
                if (auto value = prediction->featureValue(name); value && value->multiArrayValue()) {
                    scores = value->multiArrayValue();
                    break;
                }
            }
        }
        if (!scores) {
            throw OfflineDiarizationError::processingFailed(
                "Segmentation model missing expected multiarray output. Available: " +
                listText(std::vector<std::string>(names.begin(), names.end())));
        }
        const auto& shape = scores->shape();
        int64_t batch = 1, frames = 0, classes = 0;
        if (shape.size() == 2) {
            frames = shape[0];
            classes = shape[1];
        } else if (shape.size() == 3) {
            batch = shape[0];
            frames = shape[1];
            classes = shape[2];
        } else {
            throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + shapeText(shape));
        }
        if (frames <= 0 || classes <= 0) {
            throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + shapeText(shape));
        }
        if (classes > static_cast<int64_t>(powerset().size())) {
            logger_.error("Segmentation model returned " + std::to_string(classes) + " classes but only " +
                          std::to_string(powerset().size()) + " powerset entries available");
        }
        frameDuration = config.segmentation.windowDurationSeconds / static_cast<double>(frames);
        output.numFrames = frames;
        std::vector<float> values(static_cast<size_t>(scores->count()));
        scores->copyTo(values.data());

        for (int64_t b = 0; b < std::min(batch, n); ++b) {
            SegmentationChunk chunk;
            chunk.chunkIndex = output.numChunks;
            chunk.chunkOffsetSeconds = static_cast<double>(offsets[static_cast<size_t>(b)]) / sampleRate;
            chunk.frameDuration = frameDuration;
            chunk.logProbs.resize(static_cast<size_t>(frames));
            chunk.speakerWeights.resize(static_cast<size_t>(frames));
            for (int64_t f = 0; f < frames; ++f) {
                const float* row = values.data() + (b * frames + f) * classes;
                decodeFrame(row, classes, chunk.logProbs[static_cast<size_t>(f)], chunk.speakerWeights[static_cast<size_t>(f)]);
                statistics.add(row, chunk.logProbs[static_cast<size_t>(f)], speechThreshold);
            }
            output.chunkOffsets.push_back(chunk.chunkOffsetSeconds);
            output.logProbs.push_back(chunk.logProbs);
            output.speakerWeights.push_back(chunk.speakerWeights);
            ++output.numChunks;
            if (handlerWanted && chunkHandler(chunk)) handlerWanted = false;
            if (chunk.chunkIndex == 0) {
                int64_t counts[localSpeakers] = {};
                for (const auto& weights : chunk.speakerWeights) {
                    for (size_t s = 0; s < weights.size() && s < static_cast<size_t>(localSpeakers); ++s) {
                        counts[s] += weights[s] >= speechThreshold;
                    }
                }
                logger_.debug("Chunk 0 speaker frame counts: [" + std::to_string(counts[0]) + ", " + std::to_string(counts[1]) + ", " +
                              std::to_string(counts[2]) + "]");
            }
        }
        checkStop();
    }
    output.frameDuration = frameDuration;
    statistics.log(logger_, output.numFrames, output.numChunks, frameDuration);

    if (windowsSent > 0) {
        const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
        char line[256];
        std::snprintf(line, sizeof line,
                      "Segmentation timings: windows=%lld prepareTotal=%.2fms (perWindow=%.4fms) predictionTotal=%.2fms "
                      "(perWindow=%.4fms)",
                      static_cast<long long>(windowsSent), ms(prepareTime), ms(prepareTime) / static_cast<double>(windowsSent),
                      ms(predictionTime), ms(predictionTime) / static_cast<double>(windowsSent));
        logger_.debug(line);
        writeProfilingLog(line, logger_);
    }
    return output;
}

}  // namespace sonaric
