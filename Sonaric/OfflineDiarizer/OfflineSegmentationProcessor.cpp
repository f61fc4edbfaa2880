#include "Sonaric/OfflineDiarizer/OfflineSegmentationProcessor.hpp"

#include "Sonaric/CoreMLSupport/ANEMemoryUtils.hpp"
#include "Sonaric/CoreMLSupport/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"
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
                decodeFrame(values.data() + (b * frames + f) * classes, classes, chunk.logProbs[static_cast<size_t>(f)],
                            chunk.speakerWeights[static_cast<size_t>(f)]);
            }
            output.chunkOffsets.push_back(chunk.chunkOffsetSeconds);
            output.logProbs.push_back(chunk.logProbs);
            output.speakerWeights.push_back(chunk.speakerWeights);
            ++output.numChunks;
            if (handlerWanted && chunkHandler(chunk)) handlerWanted = false;
        }
        checkStop();
    }
    output.frameDuration = frameDuration;

    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    char line[256];
    std::snprintf(line, sizeof line,
                  "Segmentation timings: windows=%lld prepareTotal=%.2fms (perWindow=%.4fms) predictionTotal=%.2fms "
                  "(perWindow=%.4fms)",
                  static_cast<long long>(windowsSent), ms(prepareTime), ms(prepareTime) / static_cast<double>(windowsSent),
                  ms(predictionTime), ms(predictionTime) / static_cast<double>(windowsSent));
    logger_.debug(line);
    std::fprintf(stderr, "[Profiling] %s\n", line);
    return output;
}

}  // namespace sonaric
