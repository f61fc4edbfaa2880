#include "Sonaric/OfflineDiarizer/OfflineEmbeddingExtractor.hpp"

#include "Platform/CoreML/MLArrayBatchProvider.hpp"
#include "Sonaric/Audio/ArrayAudioSampleSource.hpp"
#include "Sonaric/CoreMLSupport/ANEMemoryUtils.hpp"
#include "Sonaric/CoreMLSupport/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"
#include "Sonaric/OfflineDiarizer/ProfilingLog.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <span>
#include <stdexcept>
#include <utility>

namespace sonaric {

namespace {

constexpr float activityThreshold = 0.001f;
constexpr auto float32 = coreml::MLMultiArrayDataType::float32;

int64_t lastDimension(const coreml::MLMultiArrayConstraint* constraint, int64_t fallback) {
    if (!constraint || constraint->shape.empty()) return fallback;
    const auto& shape = constraint->shape;
    if (shape.back() > 0) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] > 0) return shape[shape.size() - 2];
    return fallback;
}

std::vector<int64_t> resolvedShape(const coreml::MLMultiArrayConstraint& constraint, std::vector<int64_t> fallback) {
    const auto fallbackAt = [&](size_t i) -> int64_t {
        if (fallback.empty()) return 1;
        return i < fallback.size() ? fallback[i] : fallback.back();
    };
    const auto& shapes = constraint.shapeConstraint.enumeratedShapes;
    const std::vector<int64_t>* base = nullptr;
    if (!shapes.empty() && !shapes.front().empty()) {
        base = &shapes.front();
    } else if (!constraint.shape.empty()) {
        base = &constraint.shape;
    }
    std::vector<int64_t> result;
    if (base) {
        for (size_t i = 0; i < base->size(); ++i) result.push_back((*base)[i] >= 1 ? (*base)[i] : std::max<int64_t>(fallbackAt(i), 1));
        return result;
    }
    const auto& ranges = constraint.shapeConstraint.sizeRangeForDimension;
    if (!ranges.empty()) {
        for (size_t i = 0; i < ranges.size(); ++i) result.push_back(std::max<int64_t>(ranges[i].first >= 1 ? ranges[i].first : fallbackAt(i), 1));
        return result;
    }
    for (auto& v : fallback) v = std::max<int64_t>(v, 1);
    return fallback;
}

const coreml::MLMultiArrayConstraint* arrayConstraint(const std::map<std::string, coreml::MLFeatureDescription>& features,
                                                      const std::string& name) {
    const auto it = features.find(name);
    if (it == features.end() || !it->second.multiArrayConstraint) return nullptr;
    return &*it->second.multiArrayConstraint;
}

int64_t rankOf(const coreml::MLMultiArrayConstraint& constraint) {
    const auto& shapes = constraint.shapeConstraint.enumeratedShapes;
    if (!shapes.empty() && !shapes.front().empty()) return static_cast<int64_t>(shapes.front().size());
    if (!constraint.shape.empty()) return static_cast<int64_t>(constraint.shape.size());
    return static_cast<int64_t>(constraint.shapeConstraint.sizeRangeForDimension.size());
}

/// The largest first dimension an input takes when its shape is a range of sizes starting at
/// 1 (a flexible batch); 1 for a fixed or enumerated shape.
int64_t batchCapacity(const coreml::MLMultiArrayConstraint* constraint) {
    if (!constraint || constraint->shapeConstraint.type != coreml::MLMultiArrayShapeConstraintType::range) return 1;
    const auto& ranges = constraint->shapeConstraint.sizeRangeForDimension;
    if (ranges.size() < 2 || ranges.front().first > 1) return 1;
    const int64_t upper = ranges.front().second;
    return upper < 0 ? std::numeric_limits<int64_t>::max() : std::max<int64_t>(upper, 1);
}

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string dimensions(const std::vector<int64_t>& shape) {
    std::string text;
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? "\u00d7" : "") + std::to_string(shape[i]);
    return text;
}

/// Sets the first values of a zero-filled array, in row-major order, through its strides: an
/// aligned array pads each innermost row to a multiple of 16 values, so its storage is not dense.
void writeLeading(coreml::MLMultiArray& array, std::span<const float> values) {
    const auto& shape = array.shape();
    if (values.empty() || shape.empty() || shape.back() <= 0) return;
    auto* data = static_cast<float*>(array.dataPointer());
    const auto count = static_cast<int64_t>(values.size());
    for (int64_t start = 0; start < count; start += shape.back()) {
        std::copy_n(values.data() + start, std::min(shape.back(), count - start), data + array.offsetOf(start));
    }
}

}  // namespace

struct OfflineEmbeddingExtractor::PendingWindow {
    std::shared_ptr<coreml::MLMultiArray> input;
    int64_t chunkIndex;
    double offset;
    double frameDuration;
    std::vector<std::vector<float>> speakerWeights;
};

struct OfflineEmbeddingExtractor::PendingEmbedding {
    TimedEmbedding record;
};

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<coreml::MLModel> fbankModel,
                                                     std::shared_ptr<coreml::MLModel> embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config,
                                                     std::shared_ptr<EmbeddingModelInstances> instances)
    : fbankModel_(std::move(fbankModel)), embeddingModel_(std::move(embeddingModel)),
      instanceStore_(instances ? std::move(instances) : std::make_shared<EmbeddingModelInstances>(embeddingModel_)),
      pldaTransform_(std::move(pldaTransform)), config_(std::move(config)), logger_("OfflineEmbedding"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    embeddingInstances_.push_back(embeddingModel_);
    const auto refuse = [&](const std::string& message) {
        logger_.error(message);
        return OfflineDiarizationError::modelNotLoaded(message);
    };
    const int64_t window = config_.samplesPerWindow();
    const auto& fbank = fbankModel_->modelDescription();
    const auto& embedding = embeddingModel_->modelDescription();
    const auto* audio = arrayConstraint(fbank.inputDescriptionsByName, "audio");
    if (!audio) throw refuse("FBANK model is missing `audio` multiarray input; required for offline pipeline");
    audioSampleCount_ = std::max<int64_t>(std::min(lastDimension(audio, window), window), 1);
    std::vector<int64_t> fallback(static_cast<size_t>(std::max<int64_t>(rankOf(*audio), 3)), 1);
    fallback.back() = audioSampleCount_;
    fbankInputShape_ = resolvedShape(*audio, fallback);
    if (!arrayConstraint(fbank.outputDescriptionsByName, "fbank_features")) {
        throw refuse("FBANK model missing `fbank_features` multiarray output");
    }
    if (!arrayConstraint(embedding.inputDescriptionsByName, "fbank_features")) {
        throw refuse("Embedding model missing `fbank_features` multiarray input");
    }
    const auto* weights = arrayConstraint(embedding.inputDescriptionsByName, "weights");
    if (!weights) throw refuse("Embedding model missing `weights` multiarray input");
    weightFrameCount_ = std::max<int64_t>(lastDimension(weights, 589), 1);
    std::vector<int64_t> weightFallback(static_cast<size_t>(std::max<int64_t>(rankOf(*weights), 2)), 1);
    weightFallback.back() = weightFrameCount_;
    weightInputShape_ = resolvedShape(*weights, weightFallback);
    modelBatchLimit_ = std::clamp<int64_t>(config_.embedding.batchSize, 1, 32);
    if (!embedding.outputDescriptionsByName.count("embedding")) {
        throw refuse("Embedding model missing `embedding` multiarray output");
    }
    if (weightInputShape_.size() >= 2 && weightInputShape_.front() == 1) {
        embeddingBatchLimit_ = std::min({modelBatchLimit_, batchCapacity(weights),
                                         batchCapacity(arrayConstraint(embedding.inputDescriptionsByName, "fbank_features"))});
    }
    logger_.debug("Offline embedding configured with FBANK input audio[" + dimensions(fbankInputShape_) +
                  "] \u2192 fbank_features; embedding consumes fbank_features + weights[" + dimensions(weightInputShape_) +
                  "] (frames=" + std::to_string(weightFrameCount_) + "), maxBatch=" + std::to_string(modelBatchLimit_) +
                  ", output=embedding");
}

void OfflineEmbeddingExtractor::logSummary(size_t results) const {
    const auto& r = statistics_;
    if (r.validMasks == 0) {
        logger_.debug("Embedding extractor produced no valid speaker masks");
    } else {
        logger_.debug("Embedding masks generated: " + std::to_string(results) + " (meanActiveFrames=" +
                      formatted("%.2f", r.activeWeights / static_cast<double>(r.validMasks)) + ", fallbackMasks=" +
                      std::to_string(r.fallbackMasks) + ", emptyMasks=" + std::to_string(r.emptyMasks) + ")");
    }
    if (r.windows == 0 && r.maskEvaluations == 0 && r.pldaProjected == 0) return;
    const auto per = [](double total, int64_t count) { return formatted("%.3f", count > 0 ? total / static_cast<double>(count) : 0.0); };
    const std::string line =
        "Embedding timings: fbankTotal=" + formatted("%.2f", r.fbankMs) + "ms (perWindow=" + per(r.fbankMs, r.windows) +
        "ms), maskPrepTotal=" + formatted("%.2f", r.maskMs) + "ms (perEval=" + per(r.maskMs, r.maskEvaluations) +
        "ms), resampleTotal=" + formatted("%.2f", r.resampleMs) + "ms (perValid=" + per(r.resampleMs, r.validMasks) +
        "ms), embeddingTotal=" + formatted("%.2f", r.embeddingMs) + "ms (perValid=" + per(r.embeddingMs, r.validMasks) +
        "ms), pldaTotal=" + formatted("%.2f", r.pldaMs) + "ms (perValid=" + per(r.pldaMs, r.validMasks) +
        "ms), batches(fbank=" + std::to_string(r.fbankBatches) + ", plda=" + std::to_string(r.pldaBatches) + ")";
    logger_.debug(line);
    writeProfilingLog(line, logger_);
}

std::vector<float> OfflineEmbeddingExtractor::resampleWeights(const std::vector<float>& source, size_t targetCount) {
    if (source.empty() || targetCount == 0) return {};
    const auto n = static_cast<float>(source.size());
    const float scale = static_cast<float>(targetCount) / n;
    std::vector<float> out(targetCount);
    for (size_t i = 0; i < targetCount; ++i) {
        const float x = std::clamp((static_cast<float>(i) + 0.5f) / scale - 0.5f, 0.0f, n - 1);
        const auto lower = static_cast<size_t>(std::floor(x));
        const size_t upper = std::min(lower + 1, source.size() - 1);
        const float upperWeight = x - static_cast<float>(lower);
        out[i] = source[lower] * (1 - upperWeight) + source[upper] * upperWeight;
    }
    return out;
}

std::vector<std::shared_ptr<coreml::MLMultiArray>> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& inputs) {
    if (inputs.empty()) return {};
    std::vector<std::shared_ptr<coreml::MLFeatureProvider>> providers;
    for (const auto& input : inputs) {
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            std::map<std::string, coreml::MLFeatureValue>{{"audio", coreml::MLFeatureValue::withMultiArray(input)}}));
        prefetchToNeuralEngine(*input);
    }
    const auto results = fbankModel_->predictions(coreml::MLArrayBatchProvider(providers));
    if (results->count() != static_cast<int64_t>(inputs.size())) {
        throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(results->count()) +
                                                        " outputs for " + std::to_string(inputs.size()) + " inputs");
    }
    std::vector<std::shared_ptr<coreml::MLMultiArray>> features;
    for (int64_t i = 0; i < results->count(); ++i) {
        const auto value = results->features(i).featureValue("fbank_features");
        const auto array = value ? value->multiArrayValue() : nullptr;
        if (!array) {
            throw OfflineDiarizationError::processingFailed("FBANK model missing fbank_features output at batch index " +
                                                            std::to_string(i));
        }
        features.push_back(array);
    }
    return features;
}

std::vector<float> OfflineEmbeddingExtractor::runEmbedding(coreml::MLModel& model,
                                                           const std::shared_ptr<coreml::MLMultiArray>& features,
                                                           const std::vector<float>& weights) {
    const auto array = memoryOptimizer_->createAlignedArray(weightInputShape_, float32);
    const size_t n = std::min({weights.size(), static_cast<size_t>(weightFrameCount_), static_cast<size_t>(array->count())});
    writeLeading(*array, std::span<const float>(weights.data(), n));
    return predictEmbeddings(model, features, array);
}

std::vector<float> OfflineEmbeddingExtractor::predictEmbeddings(coreml::MLModel& model,
                                                                const std::shared_ptr<coreml::MLMultiArray>& features,
                                                                const std::shared_ptr<coreml::MLMultiArray>& weights) {
    ZeroCopyDiarizerFeatureProvider provider({{"fbank_features", coreml::MLFeatureValue::withMultiArray(features)},
                                              {"weights", coreml::MLFeatureValue::withMultiArray(weights)}});
    const auto output = model.prediction(provider);
    const auto value = output->featureValue("embedding");
    const auto embedding = value ? value->multiArrayValue() : nullptr;
    if (!embedding) throw OfflineDiarizationError::processingFailed("Embedding model missing embedding output");
    std::vector<float> result(static_cast<size_t>(embedding->count()));
    embedding->copyTo(result.data());
    return result;
}

std::vector<std::vector<float>> OfflineEmbeddingExtractor::runEmbeddingBatch(
    coreml::MLModel& model, const std::vector<std::shared_ptr<coreml::MLMultiArray>>& features, const std::vector<const std::vector<float>*>& weights) {
    const auto rows = static_cast<int64_t>(features.size());
    if (rows == 0) return {};
    auto featureShape = features.front()->shape();
    const int64_t featureCount = features.front()->count();
    bool stackable = rows > 1 && !featureShape.empty() && featureShape.front() == 1;
    for (const auto& f : features) stackable = stackable && f->shape() == featureShape;
    if (!stackable) {
        std::vector<std::vector<float>> embeddings;
        for (int64_t r = 0; r < rows; ++r) embeddings.push_back(runEmbedding(model, features[r], *weights[r]));
        return embeddings;
    }
    featureShape.front() = rows;
    auto weightShape = weightInputShape_;
    weightShape.front() = rows;
    // Dense rows (aligned arrays pad each innermost row), filled row after row.
    const auto featureArray = std::make_shared<coreml::MLMultiArray>(featureShape, float32);
    const auto weightArray = std::make_shared<coreml::MLMultiArray>(weightShape, float32);
    auto* featureData = static_cast<float*>(featureArray->dataPointer());
    auto* weightData = static_cast<float*>(weightArray->dataPointer());
    const int64_t weightRow = weightArray->count() / rows;
    std::fill_n(weightData, weightArray->count(), 0.0f);
    for (int64_t r = 0; r < rows; ++r) {
        features[r]->copyTo(featureData + r * featureCount);
        const auto n = std::min({static_cast<int64_t>(weights[r]->size()), weightFrameCount_, weightRow});
        std::copy_n(weights[r]->begin(), n, weightData + r * weightRow);
    }
    const auto all = predictEmbeddings(model, featureArray, weightArray);
    if (all.size() % static_cast<size_t>(rows) != 0) {
        throw OfflineDiarizationError::processingFailed("Embedding batch produced " + std::to_string(all.size()) + " values for " +
                                                        std::to_string(rows) + " rows");
    }
    const auto width = all.size() / static_cast<size_t>(rows);
    std::vector<std::vector<float>> embeddings;
    for (int64_t r = 0; r < rows; ++r) embeddings.emplace_back(all.begin() + r * width, all.begin() + (r + 1) * width);
    return embeddings;
}

void OfflineEmbeddingExtractor::warmUp() {
    const auto input = memoryOptimizer_->createAlignedArray(fbankInputShape_, float32);
    const auto features = runFbankBatch({input});
    if (features.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    runEmbedding(*embeddingModel_, features.front(), std::vector<float>(static_cast<size_t>(weightFrameCount_), 0.0f));
}

void OfflineEmbeddingExtractor::flushPlda(std::vector<PendingEmbedding>& pending, std::vector<TimedEmbedding>& results) {
    if (pending.empty()) return;
    std::vector<std::vector<float>> embeddings;
    for (const auto& p : pending) embeddings.push_back(p.record.embedding256);
    const auto start = Clock::now();
    const auto rhos = pldaTransform_.transform(embeddings);
    statistics_.pldaMs += millisecondsSince(start);
    statistics_.pldaProjected += static_cast<int64_t>(rhos.size());
    ++statistics_.pldaBatches;
    if (rhos.size() != pending.size()) {
        throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                        std::to_string(pending.size()) + ", got " +
                                                        std::to_string(rhos.size()) + ")");
    }
    for (size_t i = 0; i < pending.size(); ++i) {
        pending[i].record.rho128 = rhos[i];
        results.push_back(std::move(pending[i].record));
    }
    pending.clear();
}

OfflineEmbeddingExtractor::~OfflineEmbeddingExtractor() {
    embeddingPool_.reset();
    instanceStore_->giveBack(std::vector<std::shared_ptr<coreml::MLModel>>(embeddingInstances_.begin() + 1, embeddingInstances_.end()));
}

void OfflineEmbeddingExtractor::prepareEmbeddingWorkers(size_t wanted) {
    wanted = std::min(wanted, static_cast<size_t>(compute::ThreadPool::shared().threads()));
    if (wanted <= embeddingInstances_.size() || embeddingReloadFailed_) return;
    // Each adds about a hundred megabytes at its peak (weights and a prediction's buffers), so
    // only as many as a batch can keep busy. A model that cannot be read again (its folder gone)
    // leaves the instances there are.
    const size_t existing = embeddingInstances_.size();
    auto borrowed = instanceStore_->borrow(wanted - existing);
    const bool fewer = borrowed.instances.size() < wanted - existing;
    for (auto& instance : borrowed.instances) embeddingInstances_.push_back(std::move(instance));
    if (fewer) {
        embeddingReloadFailed_ = true;
        if (!borrowed.failure.empty()) {
            logger_.warning("Embedding predictions run on fewer threads: the model could not be loaded again: " + borrowed.failure);
        }
    }
    if (embeddingInstances_.size() > existing) {
        embeddingPool_ = std::make_unique<compute::ThreadPool>(static_cast<int>(embeddingInstances_.size()));
    }
}

void OfflineEmbeddingExtractor::processWindowBatch(std::vector<PendingWindow>& windows,
                                                   std::vector<PendingEmbedding>& pending,
                                                   std::vector<TimedEmbedding>& results) {
    if (windows.empty()) return;
    std::vector<std::shared_ptr<coreml::MLMultiArray>> inputs;
    for (const auto& w : windows) inputs.push_back(w.input);
    const auto fbankStart = Clock::now();
    const auto features = runFbankBatch(inputs);
    statistics_.fbankMs += millisecondsSince(fbankStart);
    ++statistics_.fbankBatches;
    if (features.size() != windows.size()) {
        throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                        std::to_string(features.size()) + " vs " +
                                                        std::to_string(windows.size()) + ")");
    }
    const auto pldaBatch = static_cast<size_t>(std::max<int64_t>(1, std::min(modelBatchLimit_, config_.embedding.batchSize)));
    struct Request {
        TimedEmbedding record;
        size_t window;
        std::vector<float> modelWeights;
    };
    std::vector<Request> requests;
    for (size_t i = 0; i < windows.size(); ++i) {
        const auto& w = windows[i];
        const size_t frames = w.speakerWeights.size();
        const size_t speakers = frames ? w.speakerWeights[0].size() : 0;
        if (frames == 0 || speakers == 0) continue;
        int64_t minimum = 1;
        if (w.frameDuration > 0) {
            const double quotient = std::ceil(config_.embedding.minSegmentDurationSeconds / w.frameDuration);
            if (!(quotient < 9.0e18)) throw OfflineDiarizationError::processingFailed("Minimum segment duration out of range");
            minimum = std::max<int64_t>(static_cast<int64_t>(quotient), 1);
        }
        std::vector<char> overlapped(frames, 0);
        if (config_.embedding.excludeOverlap) {
            for (size_t f = 0; f < frames; ++f) {
                int active = 0;
                for (size_t s = 0; s < speakers && s < w.speakerWeights[f].size(); ++s) active += w.speakerWeights[f][s] > activityThreshold;
                overlapped[f] = active >= 2;
            }
        }
        for (size_t s = 0; s < speakers; ++s) {
            ++statistics_.maskEvaluations;
            const auto maskStart = Clock::now();
            std::vector<float> row(frames);
            float sum = 0;
            for (size_t f = 0; f < frames; ++f) {
                row[f] = s < w.speakerWeights[f].size() ? w.speakerWeights[f][s] : 0.0f;
                sum += row[f];
            }
            if (!(sum > 0)) {
                statistics_.maskMs += millisecondsSince(maskStart);
                ++statistics_.emptyMasks;
                continue;
            }
            std::vector<float> masked = row;
            float maskedSum = 0;
            for (size_t f = 0; f < frames; ++f) {
                if (overlapped[f]) masked[f] = 0;
                maskedSum += masked[f];
            }
            const bool fallback = !(maskedSum >= static_cast<float>(minimum));
            if (fallback) ++statistics_.fallbackMasks;
            std::vector<float> finalWeights = fallback ? row : masked;
            const float active = fallback ? sum : maskedSum;
            const auto resampleStart = Clock::now();
            statistics_.maskMs += std::chrono::duration<double, std::milli>(resampleStart - maskStart).count();
            if (!(active > 0)) {
                ++statistics_.emptyMasks;
                continue;
            }
            auto modelWeights = static_cast<int64_t>(frames) == weightFrameCount_
                                          ? finalWeights
                                          : resampleWeights(finalWeights, static_cast<size_t>(weightFrameCount_));
            float modelSum = 0;
            for (float v : modelWeights) modelSum += v;
            statistics_.resampleMs += millisecondsSince(resampleStart);
            if (modelWeights.empty() || !(modelSum > 0)) {
                ++statistics_.emptyMasks;
                continue;
            }
            int64_t startFrame = -1, endFrame = -1;
            for (size_t f = 0; f < frames; ++f) {
                if (finalWeights[f] > activityThreshold) {
                    if (startFrame < 0) startFrame = static_cast<int64_t>(f);
                    endFrame = static_cast<int64_t>(f);
                }
            }
            // A segmentation model never gives exactly zero, so a speaker without a single active
            // frame is silence: embedding it would turn a silent recording into speakers.
            if (startFrame < 0) {
                ++statistics_.emptyMasks;
                continue;
            }
            ++statistics_.validMasks;
            statistics_.activeWeights += active;
            TimedEmbedding record;
            record.chunkIndex = w.chunkIndex;
            record.speakerIndex = static_cast<int64_t>(s);
            record.startFrame = startFrame;
            record.endFrame = endFrame;
            record.frameWeights = std::move(finalWeights);
            record.startTime = w.offset + w.frameDuration * static_cast<double>(startFrame);
            record.endTime = w.offset + w.frameDuration * static_cast<double>(endFrame + 1);
            requests.push_back({std::move(record), i, std::move(modelWeights)});
        }
    }
    // The speakers of one window share a prediction when the model takes a batch: its rows
    // then hold the same features, which the network computes once. Rows of further windows
    // would only add memory traffic.
    const auto rowsPerCall = static_cast<size_t>(embeddingBatchLimit_);
    std::vector<std::pair<size_t, size_t>> calls;
    for (size_t first = 0, last = 0; first < requests.size(); first = last) {
        last = first + 1;
        while (last < requests.size() && last - first < rowsPerCall && requests[last].window == requests[first].window) ++last;
        calls.emplace_back(first, last);
    }
    // A prediction spends little time in each of its many small layers, so it gains less from
    // the cores than separate predictions do: the calls run side by side, each on one thread
    // (a loop started inside a pool's chunk runs inline) with its own instance of the model.
    std::vector<std::vector<std::vector<float>>> embeddings(calls.size());
    std::vector<std::exception_ptr> failures(calls.size());
    std::atomic<size_t> firstFailure{calls.size()};
    const auto runCall = [&](size_t c, coreml::MLModel& model) {
        // Calls are claimed in order, so every call before a failed one still runs: its records
        // and PLDA batches come first, as when the calls ran one after another.
        if (c > firstFailure.load(std::memory_order_relaxed)) return;
        try {
            const auto [first, last] = calls[c];
            std::vector<std::shared_ptr<coreml::MLMultiArray>> rowFeatures;
            std::vector<const std::vector<float>*> rowWeights;
            for (size_t r = first; r < last; ++r) {
                rowFeatures.push_back(features[requests[r].window]);
                rowWeights.push_back(&requests[r].modelWeights);
            }
            embeddings[c] = last - first == 1
                                ? std::vector<std::vector<float>>{runEmbedding(model, rowFeatures.front(), *rowWeights.front())}
                                : runEmbeddingBatch(model, rowFeatures, rowWeights);
        } catch (...) {
            failures[c] = std::current_exception();
            for (size_t seen = firstFailure.load(); c < seen && !firstFailure.compare_exchange_weak(seen, c);) {}
        }
    };
    const auto embeddingStart = Clock::now();
    prepareEmbeddingWorkers(calls.size());
    if (embeddingPool_ && calls.size() > 1) {
        embeddingPool_->parallelFor(static_cast<int64_t>(calls.size()), 1, [&](size_t begin, size_t end, int participant) {
            for (size_t c = begin; c < end; ++c) runCall(c, *embeddingInstances_[static_cast<size_t>(participant)]);
        });
    } else {
        for (size_t c = 0; c < calls.size(); ++c) runCall(c, *embeddingModel_);
    }
    statistics_.embeddingMs += millisecondsSince(embeddingStart);
    // The records keep their order, so the PLDA batches are those of one-by-one runs.
    for (size_t c = 0; c < calls.size(); ++c) {
        if (failures[c]) std::rethrow_exception(failures[c]);
        const auto [first, last] = calls[c];
        for (size_t r = first; r < last; ++r) {
            requests[r].record.embedding256 = std::move(embeddings[c][r - first]);
            pending.push_back({std::move(requests[r].record)});
            if (pending.size() == pldaBatch) flushPlda(pending, results);
        }
    }
    windows.clear();
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const StreamingAudioSampleSource& audioSource, const AsyncStream<SegmentationChunk>& segmentationStream,
    std::stop_token stop) {
    const auto fbankBatch = static_cast<size_t>(std::min<int64_t>(modelBatchLimit_, 32));
    const int64_t window = config_.samplesPerWindow();
    const int64_t total = audioSource.sampleCount();
    const auto sampleRate = static_cast<double>(config_.segmentation.sampleRate);
    std::vector<float> buffer(static_cast<size_t>(window), 0.0f);
    std::vector<PendingWindow> windows;
    std::vector<PendingEmbedding> pending;
    std::vector<TimedEmbedding> results;
    results.reserve(static_cast<size_t>(8 * std::max<int64_t>(config_.embedding.batchSize, 1)));
    statistics_ = {};
    try {
        warmUp();
    } catch (const std::exception& error) {
        logger_.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
    }
    while (auto chunk = segmentationStream.next()) {
        if (stop.stop_requested()) throw OfflineDiarizationError::processingFailed("Embedding extraction was cancelled");
        if (chunk->speakerWeights.empty()) continue;
        const double fd = chunk->frameDuration > 0
                              ? chunk->frameDuration
                              : config_.segmentation.windowDurationSeconds / static_cast<double>(chunk->speakerWeights.size());
        const double offset = std::isfinite(chunk->chunkOffsetSeconds)
                                  ? chunk->chunkOffsetSeconds
                                  : config_.segmentation.windowDurationSeconds * static_cast<double>(chunk->chunkIndex);
        const double startValue = std::round(offset * sampleRate);
        if (!(std::abs(startValue) < 9.0e18)) throw OfflineDiarizationError::processingFailed("Window offset out of range");
        const int64_t start = std::clamp<int64_t>(static_cast<int64_t>(startValue), 0, total);
        const int64_t end = std::min(total, start + window);
        if (end <= start) continue;
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        audioSource.copySamples(buffer.data(), start, std::min(window, total - start));
        auto input = memoryOptimizer_->createAlignedArray(fbankInputShape_, float32);
        const int64_t n = std::min({audioSampleCount_, end - start, input->count()});
        writeLeading(*input, std::span<const float>(buffer.data(), static_cast<size_t>(n)));
        ++statistics_.windows;
        windows.push_back({std::move(input), chunk->chunkIndex, offset, fd, std::move(chunk->speakerWeights)});
        if (windows.size() == fbankBatch) processWindowBatch(windows, pending, results);
    }
    processWindowBatch(windows, pending, results);
    flushPlda(pending, results);
    logSummary(results.size());
    return results;
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const std::vector<float>& audio,
                                                                         const SegmentationOutput& segmentation) {
    const ArrayAudioSampleSource source(audio);
    auto [stream, continuation] = AsyncStream<SegmentationChunk>::make();
    for (int64_t k = 0; k < segmentation.numChunks; ++k) {
        const auto index = static_cast<size_t>(k);
        if (index >= segmentation.speakerWeights.size() || segmentation.speakerWeights[index].empty()) continue;
        SegmentationChunk chunk;
        chunk.chunkIndex = k;
        chunk.chunkOffsetSeconds = index < segmentation.chunkOffsets.size()
                                       ? segmentation.chunkOffsets[index]
                                       : static_cast<double>(k) * config_.segmentation.windowDurationSeconds;
        chunk.frameDuration = segmentation.frameDuration;
        if (index < segmentation.logProbs.size()) chunk.logProbs = segmentation.logProbs[index];
        chunk.speakerWeights = segmentation.speakerWeights[index];
        continuation.yield(std::move(chunk));
    }
    continuation.finish();
    return extractEmbeddings(source, stream);
}

}  // namespace sonaric
