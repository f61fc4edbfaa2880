#include "Sonaric/ASR/WindowRecognizer.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Sonaric/ASR/ASRError.hpp"
#include "Sonaric/ASR/TdtDecoderV3.hpp"
#include "Sonaric/CoreMLSupport/MLArrayCache.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <set>

namespace sonaric {

namespace {

const std::string wordMark = "\xE2\x96\x81";  // U+2581, the vocabulary's word-start mark

std::string replaceWordMarks(const std::string& piece) {
    std::string text;
    text.reserve(piece.size());
    for (std::size_t k = 0; k < piece.size();) {
        if (piece.compare(k, wordMark.size(), wordMark) == 0) {
            text += ' ';
            k += wordMark.size();
        } else {
            text += piece[k++];
        }
    }
    return text;
}

std::string trimSpacesAndTabs(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool isBlankText(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

WindowRecognizer::WindowRecognizer(ASRConfig config, AppLogger logger)
    : config_(std::move(config)), logger_(std::move(logger)) {
    config_.validate();
}

void WindowRecognizer::install(const AsrModels& models) {
    asrModels_ = models;
    preprocessorModel_ = models.preprocessor;
    encoderModel_ = models.encoder;
    decoderModel_ = models.decoder;
    jointModel_ = models.joint;
    vocabulary_ = models.vocabulary;
}

void WindowRecognizer::dropModels() {
    preprocessorModel_.reset();
    encoderModel_.reset();
    decoderModel_.reset();
    jointModel_.reset();
}

bool WindowRecognizer::isAvailable() const {
    return encoderModel_ && decoderModel_ && jointModel_ && (!asrModels_ || preprocessorModel_);
}

void WindowRecognizer::initializeDecoderState(TdtDecoderState& state) {
    if (!decoderModel_) throw ASRError::notInitialized();
    state.reset();
    auto targets = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 1}, coreml::MLMultiArrayDataType::int32);
    targets->setValue(0, 0);
    auto targetLength = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1}, coreml::MLMultiArrayDataType::int32);
    targetLength->setValue(0, 1);
    const coreml::MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{
        {"targets", targets}, {"target_length", targetLength}, {"h_in", state.hiddenState}, {"c_in", state.cellState}});
    const auto output = decoderModel_->prediction(input, predictionOptions_);
    state.update(*output);
}

ASRResult WindowRecognizer::assembleResult(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                     const std::vector<float>& confidences, const std::vector<int>& durations,
                                     double duration, double processingTime) const {
    ASRResult result;
    result.text = convertTokensToText(tokenIds, {}).first;
    if (isBlankText(result.text)) {
        result.confidence = 0.1f;
    } else if (!confidences.empty() && confidences.size() == tokenIds.size()) {
        float sum = 0;
        for (float c : confidences) sum += c;
        const float mean = sum / static_cast<float>(confidences.size());
        result.confidence = std::isnan(mean) ? 0.1f : std::clamp(mean, 0.1f, 1.0f);
    } else {
        logger_.warning("Expected token confidences but got none - this should not happen");
        result.confidence = 0.5f;
    }
    result.duration = duration;
    result.processingTime = processingTime;
    result.tokenTimings = createTokenTimings(tokenIds, timestamps, confidences, durations);
    return result;
}

std::shared_ptr<coreml::MLFeatureProvider> WindowRecognizer::prepareEncoderInput(
    const PredictionModel& encoder, const std::shared_ptr<coreml::MLFeatureProvider>& output,
    const coreml::MLFeatureProvider& fallback) const {
    const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
    const bool complete = std::all_of(inputs.begin(), inputs.end(),
                                      [&](const auto& entry) { return output->featureValue(entry.first).has_value(); });
    if (complete) return output;
    std::map<std::string, coreml::MLFeatureValue> features;
    for (const auto& [name, description] : inputs) {
        if (auto value = output->featureValue(name)) {
            features[name] = *value;
        } else if (auto backup = fallback.featureValue(name)) {
            features[name] = *backup;
        } else {
            auto joined = [](const std::set<std::string>& names) {
                std::string text;
                for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
                return text;
            };
            throw ASRError::processingFailed("Missing required encoder input: " + name + ". Available inputs: " +
                                             joined(output->featureNames()) + ", fallback inputs: " +
                                             joined(fallback.featureNames()));
        }
    }
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(features));
}

std::pair<TdtHypothesis, int> WindowRecognizer::runInference(const std::vector<float>& window, std::optional<std::int64_t> sampleCount,
                                                       std::optional<int> audioFrameCount, TdtDecoderState& decoderState,
                                                       int startAdjustment, bool isFinalChunk, int frameOffset) {
    const auto n = static_cast<std::int64_t>(window.size());
    const std::int64_t audioSamples = sampleCount.value_or(n);
    // Not-a-number or infinite samples would flow through every model and come out as
    // arbitrary tokens; refuse them like any other unusable audio.
    const std::int64_t checked = std::clamp<std::int64_t>(audioSamples, 0, n);
    if (!std::all_of(window.begin(), window.begin() + checked, [](float v) { return std::isfinite(v); })) {
        throw ASRError::invalidAudioData();
    }

    auto audioSignal = MLArrayCache::shared().getArray({1, n}, coreml::MLMultiArrayDataType::float32);
    std::memcpy(audioSignal->dataPointer(), window.data(), window.size() * sizeof(float));
    auto audioLength = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1}, coreml::MLMultiArrayDataType::int32);
    audioLength->setValue(0, static_cast<double>(audioSamples));
    const coreml::MLDictionaryFeatureProvider preprocessorInput(
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"audio_signal", audioSignal}, {"audio_length", audioLength}});

    if (!preprocessorModel_ || !encoderModel_ || !decoderModel_ || !jointModel_) throw ASRError::notInitialized();
    const auto preprocessorOutput = preprocessorModel_->prediction(preprocessorInput, predictionOptions_);
    const auto encoderInput = prepareEncoderInput(*encoderModel_, preprocessorOutput, preprocessorInput);
    const auto encoderOutput = encoderModel_->prediction(*encoderInput, predictionOptions_);

    const auto encoded = encoderOutput->featureValue("encoder");
    if (!encoded || !encoded->multiArrayValue()) throw ASRError::processingFailed("Invalid encoder output");
    const auto lengthValue = encoderOutput->featureValue("encoder_length");
    if (!lengthValue || !lengthValue->multiArrayValue() || lengthValue->multiArrayValue()->count() < 1) {
        throw ASRError::processingFailed("Invalid encoder output length");
    }
    const int encoderLength = static_cast<int>((*lengthValue->multiArrayValue())[0]);
    const int frames = audioFrameCount.value_or(
        static_cast<int>(std::ceil(static_cast<double>(audioSamples) / static_cast<double>(samplesPerFrame))));

    ASRConfig decoderConfig = config_;
    if (asrModels_ && asrModels_->version == AsrModelVersion::v2) decoderConfig.tdtConfig.blankId = 1024;
    TdtDecoderV3 decoder(decoderConfig);
    TdtHypothesis hypothesis = decoder.decode(encoded->multiArrayValue(), encoderLength, frames, *decoderModel_, *jointModel_,
                                              decoderState, startAdjustment, isFinalChunk, frameOffset);
    return {std::move(hypothesis), encoderLength};
}

std::pair<std::string, std::vector<TokenTiming>> WindowRecognizer::convertTokensToText(const std::vector<int>& tokenIds,
                                                                                 const std::vector<TokenTiming>& timings) const {
    if (tokenIds.empty()) return {};
    std::string text;
    std::vector<TokenTiming> kept;
    for (std::size_t i = 0; i < tokenIds.size(); ++i) {
        const auto found = vocabulary_.find(tokenIds[i]);
        if (found == vocabulary_.end() || found->second.empty()) continue;
        text += found->second;
        if (i < timings.size()) {
            TokenTiming timing = timings[i];
            timing.token = replaceWordMarks(found->second);
            timing.tokenId = tokenIds[i];
            kept.push_back(std::move(timing));
        }
    }
    return {trimSpacesAndTabs(replaceWordMarks(text)), std::move(kept)};
}

std::vector<TokenTiming> WindowRecognizer::createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& durations) const {
    if (tokenIds.empty() || timestamps.size() != tokenIds.size() || confidences.size() != tokenIds.size()) return {};
    const bool haveDurations = !durations.empty();
    struct Entry {
        int id;
        int timestamp;
        float confidence;
        int duration;
    };
    std::size_t count = std::min({tokenIds.size(), timestamps.size(), confidences.size()});
    if (haveDurations) count = std::min(count, durations.size());
    std::vector<Entry> entries;
    entries.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        entries.push_back({tokenIds[k], timestamps[k], confidences[k], haveDurations ? durations[k] : 0});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.timestamp < b.timestamp; });
    constexpr double frameSeconds = 0.08;
    std::vector<TokenTiming> timings;
    timings.reserve(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const Entry& e = entries[k];
        const double start = e.timestamp * frameSeconds;
        double end = 0;
        if (haveDurations && e.duration > 0) {
            end = start + std::max(e.duration * frameSeconds, frameSeconds);
        } else {
            end = start + frameSeconds;
            if (k + 1 < entries.size()) end = std::max(end, entries[k + 1].timestamp * frameSeconds);
        }
        end = std::max(end, start + 0.001);
        const auto found = vocabulary_.find(e.id);
        const std::string piece = found != vocabulary_.end() ? found->second : "token_" + std::to_string(e.id);
        timings.push_back({replaceWordMarks(piece), e.id, start, end, e.confidence});
    }
    return timings;
}

}  // namespace sonaric
