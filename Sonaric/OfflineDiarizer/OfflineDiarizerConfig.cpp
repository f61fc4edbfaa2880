#include "Sonaric/OfflineDiarizer/OfflineDiarizerConfig.hpp"

#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"
#include "Sonaric/Support/StringUtils.hpp"

#include <cmath>

namespace sonaric {

namespace {

int64_t truncatedCount(double value, const char* what) {
    // 2^63 is the first double beyond the range of int64_t.
    if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0) {
        throw OfflineDiarizationError::invalidConfiguration(std::string(what) + " is out of range");
    }
    return static_cast<int64_t>(value);
}

std::string text(double value) { return StringUtils::decimalText(value); }
std::string text(float value) { return StringUtils::decimalText(value); }

}  // namespace

OfflineDiarizerConfig OfflineDiarizerConfig::flat(double clusteringThreshold, double Fa, double Fb, double windowDuration,
                                                  int64_t sampleRate, double segmentationStepRatio,
                                                  int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
                                                  double minSegmentDuration, double minGapDuration,
                                                  float speechOnsetThreshold, float speechOffsetThreshold,
                                                  double segmentationMinDurationOn, double segmentationMinDurationOff,
                                                  int64_t maxVBxIterations, double convergenceTolerance,
                                                  std::optional<std::string> embeddingExportPath) {
    OfflineDiarizerConfig config;
    config.segmentation = {windowDuration,          sampleRate,           segmentationMinDurationOn,
                           segmentationMinDurationOff, segmentationStepRatio, speechOnsetThreshold,
                           speechOffsetThreshold};
    config.embedding = {embeddingBatchSize, embeddingExcludeOverlap, minSegmentDuration};
    config.clustering = {clusteringThreshold, Fa, Fb, std::nullopt, std::nullopt, std::nullopt};
    config.vbx = {maxVBxIterations, convergenceTolerance};
    config.postProcessing = {minGapDuration};
    config.export_ = {std::move(embeddingExportPath)};
    return config;
}

int64_t OfflineDiarizerConfig::samplesPerWindow() const {
    return truncatedCount(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate),
                          "samplesPerWindow");
}

int64_t OfflineDiarizerConfig::samplesPerStep() const {
    const int64_t step =
        truncatedCount(segmentation.stepRatio * static_cast<double>(samplesPerWindow()), "samplesPerStep");
    return step < 1 ? 1 : step;
}

std::optional<OfflineDiarizationError> OfflineDiarizerConfig::validationError() const {
    // Written so that a value that is not a number fails every comparison it takes part in.
    const double threshold = clustering.threshold;
    if (!(threshold > 0 && threshold <= 1.4142135623730951)) {
        return OfflineDiarizationError::invalidConfiguration("clustering.threshold must be within (0, sqrt(2)], got " +
                                                             text(threshold));
    }
    if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0)) {
        return OfflineDiarizationError::invalidConfiguration("clustering warm-start Fa/Fb must be positive (Fa=" +
                                                             text(clustering.warmStartFa) +
                                                             ", Fb=" + text(clustering.warmStartFb) + ")");
    }
    if (!(segmentation.windowDurationSeconds > 0)) {
        return OfflineDiarizationError::invalidConfiguration(
            "segmentation.windowDurationSeconds must be positive, got " + text(segmentation.windowDurationSeconds));
    }
    if (segmentation.sampleRate < 1) return OfflineDiarizationError::invalidConfiguration("sampleRate must be positive");
    if (!(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1)) {
        return OfflineDiarizationError::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " +
                                                             text(segmentation.stepRatio));
    }
    // The window and step in samples size every buffer of a run; a window that rounds to no
    // sample, or one longer than the models take, is refused here rather than half-way through a
    // run (where a long one would first try to allocate its buffers).
    const double windowSamples = segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate);
    if (!(windowSamples >= 1 && windowSamples < static_cast<double>(maximumWindowSamples + 1))) {
        return OfflineDiarizationError::invalidConfiguration(
            "segmentation window must hold between 1 and " + std::to_string(maximumWindowSamples) +
            " samples (what the models take), got windowDurationSeconds " + text(segmentation.windowDurationSeconds) +
            " at sampleRate " + std::to_string(segmentation.sampleRate));
    }
    if (embedding.batchSize < 1) return OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
    if (embedding.batchSize > 32) {
        return OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    }
    if (vbx.maxIterations < 1) {
        return OfflineDiarizationError::invalidConfiguration("maxVBxIterations must be > 0, got " +
                                                             std::to_string(vbx.maxIterations));
    }
    if (!(vbx.convergenceTolerance > 0)) {
        return OfflineDiarizationError::invalidConfiguration("convergenceTolerance must be positive");
    }
    if (!(embedding.minSegmentDurationSeconds >= 0)) {
        return OfflineDiarizationError::invalidConfiguration("embedding.minSegmentDuration must be >= 0");
    }
    if (!(postProcessing.minGapDurationSeconds >= 0)) {
        return OfflineDiarizationError::invalidConfiguration("minGapDuration must be >= 0");
    }
    if (!(segmentation.minDurationOn >= 0)) {
        return OfflineDiarizationError::invalidConfiguration("segmentation.minDurationOn must be >= 0");
    }
    if (!(segmentation.minDurationOff >= 0)) {
        return OfflineDiarizationError::invalidConfiguration("segmentation.minDurationOff must be >= 0");
    }
    const float onset = segmentation.speechOnsetThreshold;
    if (!(onset >= 0 && onset <= 1)) {
        return OfflineDiarizationError::invalidConfiguration("speechOnsetThreshold must be within [0, 1], got " +
                                                             text(onset));
    }
    const float offset = segmentation.speechOffsetThreshold;
    if (!(offset >= 0 && offset <= onset)) {
        return OfflineDiarizationError::invalidConfiguration(
            "speechOffsetThreshold must be within [0, speechOnsetThreshold], got " + text(offset));
    }
    return std::nullopt;
}

void OfflineDiarizerConfig::validate() const {
    if (auto error = validationError()) throw *error;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<int64_t> min, std::optional<int64_t> max) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    copy.clustering.numSpeakers.reset();
    return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(int64_t exactly) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.numSpeakers = exactly;
    copy.clustering.minSpeakers.reset();
    copy.clustering.maxSpeakers.reset();
    return copy;
}

}  // namespace sonaric
