#include "Sonaric/ASR/WindowRecognizer.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/Tokenizers/PieceVocabulary.hpp"
#include "Sonaric/ASR/ASRError.hpp"
#include "Sonaric/ASR/TdtDecoderV3.hpp"
#include "Sonaric/CoreMLSupport/MLArrayCache.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <set>

namespace sonaric {

using tokenizers::PieceVocabulary;

namespace {

std::string idList(const std::vector<int>& ids, std::size_t begin, std::size_t count) {
    std::string text = "[";
    for (std::size_t k = 0; k < count; ++k) text += (k ? ", " : "") + std::to_string(ids[begin + k]);
    return text + "]";
}

bool isBlankText(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

WindowRecognizer::WindowRecognizer(ASRConfig config, AppLogger logger)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      microphoneDecoderState_(TdtDecoderState::makeZeroed()),
      systemDecoderState_(TdtDecoderState::makeZeroed()) {
    config_.validate();
    // Arrays of the shapes every call uses, so that the first window does not allocate them.
    MLArrayCache::shared().prewarm({{{1, windowSamples}, coreml::MLMultiArrayDataType::float32},
                                    {{1}, coreml::MLMultiArrayDataType::int32},
                                    {{2, 1, 640}, coreml::MLMultiArrayDataType::float32}});
}

std::int64_t WindowRecognizer::padToWindow(std::vector<float>& samples, bool alignToFrames) {
    const auto n = static_cast<std::int64_t>(samples.size());
    const std::int64_t aligned = (n + samplesPerFrame - 1) / samplesPerFrame * samplesPerFrame;
    std::int64_t audioLength = n;
    if (alignToFrames && aligned > n && aligned <= windowSamples) {
        samples.resize(static_cast<std::size_t>(aligned), 0.0f);
        audioLength = aligned;
    }
    if (static_cast<std::int64_t>(samples.size()) < windowSamples) {
        samples.resize(static_cast<std::size_t>(windowSamples), 0.0f);
    }
    return audioLength;
}

TdtDecoderState& WindowRecognizer::decoderState(AudioSource source) {
    return source == AudioSource::system ? systemDecoderState_ : microphoneDecoderState_;
}

void WindowRecognizer::clearDecoderStates() {
    microphoneDecoderState_ = TdtDecoderState::makeZeroed();
    systemDecoderState_ = TdtDecoderState::makeZeroed();
}

void WindowRecognizer::install(const AsrModels& models) {
    asrModels_ = models;
    preprocessorModel_ = models.preprocessor;
    encoderModel_ = models.encoder;
    decoderModel_ = models.decoder;
    jointModel_ = models.joint;
    pieces_ = PieceVocabulary(models.vocabulary);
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
    std::vector<TokenTiming> kept;
    for (std::size_t i = 0; i < tokenIds.size() && i < timings.size(); ++i) {
        const std::string* piece = pieces_.piece(tokenIds[i]);
        if (!piece || piece->empty()) continue;
        TokenTiming timing = timings[i];
        timing.token = PieceVocabulary::spaced(*piece);
        timing.tokenId = tokenIds[i];
        kept.push_back(std::move(timing));
    }
    return {pieces_.decode(tokenIds), std::move(kept)};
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
        const std::string* piece = pieces_.piece(e.id);
        timings.push_back({PieceVocabulary::spaced(piece ? *piece : "token_" + std::to_string(e.id)), e.id, start, end, e.confidence});
    }
    return timings;
}

void WindowRecognizer::resetDecoderState(AudioSource source) {
    std::lock_guard lock(streamMutex_);
    initializeDecoderState(decoderState(source));
}

StreamingChunkResult WindowRecognizer::transcribeStreamingChunk(const std::vector<float>& chunk, AudioSource source,
                                                                const std::vector<int>& previousTokens, bool isLastChunk) {
    std::lock_guard lock(streamMutex_);
    TdtDecoderState state = decoderState(source);
    std::vector<float> window = chunk;
    const std::int64_t audioLength = padToWindow(window, previousTokens.empty());
    std::pair<TdtHypothesis, int> inference;
    try {
        inference = runInference(window, audioLength, std::nullopt, state, 0, isLastChunk, 0);
    } catch (...) {
        // The copy shares the stored state's arrays, which the failed decode may have
        // half-advanced; start the stream's next chunk from a clean state instead.
        decoderState(source).reset();
        throw;
    }
    decoderState(source) = state;
    const TdtHypothesis& hypothesis = inference.first;
    StreamingChunkResult result{hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences, inference.second};
    if (!previousTokens.empty() && !result.tokens.empty()) {
        auto [remaining, removed] = removeDuplicateTokenSequence(previousTokens, result.tokens, 12);
        result.tokens = std::move(remaining);
        if (removed >= 1) {
            const auto drop = [removed](auto& values) {
                values.erase(values.begin(), values.begin() + std::min<std::ptrdiff_t>(removed, static_cast<std::ptrdiff_t>(values.size())));
            };
            drop(result.timestamps);
            drop(result.confidences);
        }
    }
    return result;
}

ASRResult WindowRecognizer::assembleResult(const std::vector<int>& tokenIds, const std::vector<int>& frames,
                                           const std::vector<float>& confidences, double duration, double processingTime) const {
    return assembleResult(tokenIds, frames, confidences, {}, duration, processingTime);
}

std::string WindowRecognizer::text(const std::vector<int>& tokenIds) const { return convertTokensToText(tokenIds, {}).first; }

std::pair<std::vector<int>, int> WindowRecognizer::removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                                                const std::vector<int>& current,
                                                                                int maxOverlap) const {
    std::vector<int> remaining = current;
    int removed = 0;
    if (!previous.empty() && !remaining.empty() && previous.back() == remaining.front() &&
        TdtDecoderV3::isSentenceFinal(remaining.front())) {
        remaining.erase(remaining.begin());
        removed = 1;
    }
    const int P = static_cast<int>(previous.size());
    const int C = static_cast<int>(remaining.size());
    if (P < 2 || std::min(C, maxOverlap) < 2) return {remaining, removed};
    const int L = std::min({C, maxOverlap, P, 15});
    for (int i = L; i >= 2; --i) {
        if (std::equal(previous.end() - i, previous.end(), remaining.begin())) {
            logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(i) + ": " +
                          idList(remaining, 0, static_cast<std::size_t>(i)));
            remaining.erase(remaining.begin(), remaining.begin() + i);
            return {remaining, removed + i};
        }
    }
    const int B = config_.tdtConfig.boundarySearchFrames;
    const int searchStart = P - std::min(P, 15);
    for (int j = L; j >= 2; --j) {
        for (int k = searchStart; k <= P - j; ++k) {
            for (int q = 0; q < std::min(C - j + 1, B); ++q) {
                if (std::equal(previous.begin() + k, previous.begin() + k + j, remaining.begin() + q)) {
                    logger_.debug("Found duplicate sequence length=" + std::to_string(j) + " at currStart=" + std::to_string(q) +
                                  ": " + idList(remaining, static_cast<std::size_t>(q), static_cast<std::size_t>(j)) +
                                  " (boundarySearch=" + std::to_string(B) + ")");
                    remaining.erase(remaining.begin(), remaining.begin() + q + j);
                    return {remaining, removed + q + j};
                }
            }
        }
    }
    return {remaining, removed};
}

}  // namespace sonaric
