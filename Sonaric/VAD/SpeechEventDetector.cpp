#include "Sonaric/VAD/SpeechEventDetector.hpp"

#include "Sonaric/VAD/SpeechSegmenter.hpp"

#include <algorithm>
#include <cmath>

namespace sonaric {

double SpeechEventDetector::eventTime(std::int64_t sampleIndex, std::int64_t places) {
    const double scale = std::pow(10.0, static_cast<double>(std::clamp<std::int64_t>(places, 0, maxTimeResolution)));
    return std::round(static_cast<double>(sampleIndex) / SpeechSegmenter::sampleRate * scale) / scale;
}

VadStreamResult SpeechEventDetector::step(const VadStreamState& state, const VadResult& chunkResult,
                                          std::int64_t chunkLength, const VadSegmentationConfig& config,
                                          VadSegmentationConfig::Thresholds thresholds, bool returnSeconds,
                                          std::int64_t timeResolution) {
    config.validate();
    const std::int64_t n = chunkLength;
    const std::int64_t processed = state.processedSamples + n;
    const std::int64_t pad = SpeechSegmenter::samplesOf(config.speechPadding);
    const std::int64_t minSilence = SpeechSegmenter::samplesOf(config.minSilenceDuration);
    const float p = chunkResult.probability;

    VadStreamResult result;
    result.state = {chunkResult.outputState, state.triggered, state.tempEndSample, processed};
    result.probability = p;
    auto report = [&](VadStreamEvent::Kind kind, std::int64_t index) {
        VadStreamEvent event{kind, index, std::nullopt};
        if (returnSeconds) event.time = eventTime(index, timeResolution);
        result.event = event;
    };

    if (p >= thresholds.onset) {
        result.state.tempEndSample.reset();
        if (!state.triggered) {
            result.state.triggered = true;
            report(VadStreamEvent::Kind::speechStart, std::max<std::int64_t>(processed - pad - n, 0));
        }
    } else if (p < thresholds.offset && state.triggered) {
        const std::int64_t tempEnd = state.tempEndSample.value_or(processed);
        result.state.tempEndSample = tempEnd;
        if (processed - tempEnd >= minSilence) {
            report(VadStreamEvent::Kind::speechEnd, std::max<std::int64_t>(tempEnd + pad - n, 0));
            result.state.triggered = false;
            result.state.tempEndSample.reset();
        }
    }
    return result;
}

}  // namespace sonaric
