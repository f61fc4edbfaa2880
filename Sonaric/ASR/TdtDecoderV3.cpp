#include "Sonaric/ASR/TdtDecoderV3.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Sonaric/ASR/ASRError.hpp"
#include "Sonaric/ASR/EncoderFrameView.hpp"
#include "Sonaric/CoreMLSupport/ANEOptimizer.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace sonaric {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr std::int64_t projectionSize = TdtDecoderState::hiddenSize;

/// The joint network's input: always the same two arrays, so the decoder changes the input by
/// writing into them.
class ReusableJointInput final : public coreml::MLFeatureProvider {
public:
    ReusableJointInput(std::shared_ptr<MLMultiArray> encoderStep, std::shared_ptr<MLMultiArray> decoderStep)
        : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

    std::set<std::string> featureNames() const override { return {"encoder_step", "decoder_step"}; }

    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override {
        if (name == "encoder_step") return coreml::MLFeatureValue(encoderStep_);
        if (name == "decoder_step") return coreml::MLFeatureValue(decoderStep_);
        return std::nullopt;
    }

private:
    std::shared_ptr<MLMultiArray> encoderStep_;
    std::shared_ptr<MLMultiArray> decoderStep_;
};

bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

std::string dimensionsJoinedByX(const std::vector<std::int64_t>& shape) {
    std::string text;
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? "x" : "") + std::to_string(shape[k]);
    return text;
}

/// Copies the prediction network's projection ([1, 640, 1] or [1, 1, 640], any strides) into
/// the joint network's decoder step.
void prepareDecoderStep(const MLMultiArray& projection, MLMultiArray& decoderStep) {
    const auto& shape = projection.shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid decoder projection rank: " + shapeDescription(shape));
    if (shape[0] != 1) throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    if (projection.dataType() != MLMultiArrayDataType::float32) {
        throw ASRError::processingFailed("Unsupported decoder projection type: " + coreml::toString(projection.dataType()));
    }
    if (decoderStep.dataType() != MLMultiArrayDataType::float32 ||
        decoderStep.shape() != std::vector<std::int64_t>{1, projectionSize, 1}) {
        throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + dimensionsJoinedByX(decoderStep.shape()));
    }
    int featureAxis = 0;
    if (shape[2] == projectionSize) {
        featureAxis = 2;
    } else if (shape[1] == projectionSize) {
        featureAxis = 1;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + shapeDescription(shape));
    }
    const int timeAxis = featureAxis == 2 ? 1 : 2;
    if (shape[static_cast<std::size_t>(timeAxis)] != 1) {
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " + shapeDescription(shape));
    }
    const std::int64_t destinationStride = decoderStep.strides()[1];
    if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Decoder destination stride exceeds supported range");

    const auto& strides = projection.strides();
    const std::int64_t featureStride = strides[static_cast<std::size_t>(featureAxis)];
    // Batch and time axes have length 1, so the first element is at offset 0.
    // The 640 elements must lie inside the projection's storage (its extent through the strides).
    std::int64_t low = 0, high = 0;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const std::int64_t span = strides[axis] * (shape[axis] - 1);
        (span < 0 ? low : high) += span;
    }
    const std::int64_t lastElement = featureStride * (projectionSize - 1);
    if (std::min<std::int64_t>(0, lastElement) < low || std::max<std::int64_t>(0, lastElement) > high) {
        throw ASRError::processingFailed("Decoder projection stride exceeds buffer bounds");
    }
    const float* source = static_cast<const float*>(projection.dataPointer());
    float* destination = static_cast<float*>(decoderStep.dataPointer());
    if (featureStride == 1 && destinationStride == 1) {
        std::memmove(destination, source, static_cast<std::size_t>(projectionSize) * sizeof(float));
        return;
    }
    if (!fitsInt32(featureStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    const float* blasSource = featureStride < 0 ? source + featureStride * (projectionSize - 1) : source;
    cblas_scopy(static_cast<int>(projectionSize), blasSource, static_cast<int>(featureStride), destination,
                static_cast<int>(destinationStride));
}

struct JointDecision {
    int token = 0;
    float confidence = 0;
    int duration = 0;
};

std::shared_ptr<MLMultiArray> outputArray(const coreml::MLFeatureProvider& output, const char* name) {
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

/// One decode call's working arrays and model runs.
class DecodeRun {
public:
    DecodeRun(TdtDecoderV3& decoder, const EncoderFrameView& view, PredictionModel& decoderModel,
              PredictionModel& jointModel)
        : decoder_(decoder), view_(view), decoderModel_(decoderModel), jointModel_(jointModel) {
        targets_ = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1}, MLMultiArrayDataType::int32);
        targetLength_ = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
        targetLength_->setValue(0, 1);
        encoderStep_ = ANEOptimizer::createANEAlignedArray({1, view.hiddenSize, 1}, MLMultiArrayDataType::float32);
        decoderStep_ = ANEOptimizer::createANEAlignedArray({1, projectionSize, 1}, MLMultiArrayDataType::float32);
        jointInput_ = std::make_unique<ReusableJointInput>(encoderStep_, decoderStep_);
        encoderStepStride_ = encoderStep_->strides()[1];
        encoderStepData_ = static_cast<float*>(encoderStep_->dataPointer());
        tokenIdBacking_ = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1}, MLMultiArrayDataType::int32);
        tokenProbBacking_ = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1}, MLMultiArrayDataType::float32);
        durationBacking_ = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1}, MLMultiArrayDataType::int32);
    }

    /// Runs the prediction network on `token` from `from`'s recurrent state, writing the new
    /// state over it in place; returns the projection.
    std::shared_ptr<MLMultiArray> predict(int token, TdtDecoderState& from) {
        targets_->setValue(0, token);
        const coreml::MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"targets", targets_}, {"target_length", targetLength_}, {"h_in", from.hiddenState}, {"c_in", from.cellState}});
        decoder_.predictionOptions.outputBackings = {{"h_out", from.hiddenState}, {"c_out", from.cellState}};
        const auto output = decoderModel_.prediction(input, decoder_.predictionOptions);
        auto projection = outputArray(*output, "decoder");
        if (!projection) throw ASRError::processingFailed("Invalid decoder output");
        from.update(*output);
        return projection;
    }

    void setProjection(const MLMultiArray& projection) { prepareDecoderStep(projection, *decoderStep_); }

    JointDecision joint(std::int64_t frame) {
        view_.copyFrame(frame, encoderStepData_, encoderStepStride_);
        decoder_.predictionOptions.outputBackings = {
            {"token_id", tokenIdBacking_}, {"token_prob", tokenProbBacking_}, {"duration", durationBacking_}};
        const auto output = jointModel_.prediction(*jointInput_, decoder_.predictionOptions);
        const auto tokenId = outputArray(*output, "token_id");
        if (!tokenId) throw ASRError::processingFailed("Joint decision output missing token_id");
        const auto tokenProb = outputArray(*output, "token_prob");
        if (!tokenProb) throw ASRError::processingFailed("Joint decision output missing token_prob");
        const auto duration = outputArray(*output, "duration");
        if (!duration) throw ASRError::processingFailed("Joint decision output missing duration");
        if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1) {
            throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
        }
        JointDecision decision;
        decision.token = static_cast<int>((*tokenId)[0]);
        const float probability = static_cast<float>((*tokenProb)[0]);
        decision.confidence = !std::isfinite(probability) || probability <= 0.0f ? 0.0f : std::min(probability, 1.0f);
        const double index = (*duration)[0];
        const auto& bins = decoder_.config.tdtConfig.durationBins;
        if (!(index >= 0) || index >= static_cast<double>(bins.size())) {
            throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(static_cast<long long>(index)));
        }
        decision.duration = bins[static_cast<std::size_t>(index)];
        return decision;
    }

private:
    TdtDecoderV3& decoder_;
    const EncoderFrameView& view_;
    PredictionModel& decoderModel_;
    PredictionModel& jointModel_;
    std::shared_ptr<MLMultiArray> targets_, targetLength_, encoderStep_, decoderStep_;
    std::unique_ptr<ReusableJointInput> jointInput_;
    std::int64_t encoderStepStride_ = 1;
    float* encoderStepData_ = nullptr;
    std::shared_ptr<MLMultiArray> tokenIdBacking_, tokenProbBacking_, durationBacking_;
};

TdtHypothesis emptyHypothesis(const TdtDecoderState& state) {
    TdtHypothesis hypothesis;
    hypothesis.decState = state;
    return hypothesis;
}

}  // namespace

bool TdtDecoderV3::isSentenceFinal(int token) {
    return std::find(sentenceFinalTokens.begin(), sentenceFinalTokens.end(), token) != sentenceFinalTokens.end();
}

TdtDecoderV3::TdtDecoderV3(ASRConfig configuration) : config(std::move(configuration)) {
    config.validate();
}

TdtHypothesis TdtDecoderV3::decode(const std::shared_ptr<coreml::MLMultiArray>& encoderOutput, int encoderLength,
                                   int audioFrameCount, PredictionModel& decoderModel, PredictionModel& jointModel,
                                   TdtDecoderState& state, int startAdjustment, bool isFinalChunk, int frameOffset) {
    if (encoderLength < 2) return emptyHypothesis(state);
    const EncoderFrameView view(encoderOutput, encoderLength);
    const TdtConfig& tdt = config.tdtConfig;
    const int blank = tdt.blankId;

    int t = 0;
    if (!state.timeJump) {
        t = startAdjustment;
    } else if (*state.timeJump == 0 && startAdjustment == 0) {
        t = 25;  // a stream that ended exactly on its last frame skips the 2 s of context it re-reads
    } else {
        t = std::max(0, *state.timeJump + startAdjustment);
    }
    const int L = std::min(audioFrameCount, encoderLength);
    if (t >= L) return emptyHypothesis(state);

    DecodeRun run(*this, view, decoderModel, jointModel);
    TdtHypothesis hypothesis;
    hypothesis.decState = state;
    hypothesis.lastToken = state.lastToken;
    TdtDecoderState& decState = *hypothesis.decState;

    if (!state.lastToken && !state.predictorOutput) {
        const TdtDecoderState zeroed = TdtDecoderState::makeZeroed();
        copyElements(*state.hiddenState, *zeroed.hiddenState);
        copyElements(*state.cellState, *zeroed.cellState);
        state.predictorOutput = run.predict(blank, state);
        decState = state;
        decState.predictorOutput.reset();
    }

    auto currentProjection = [&] {
        if (state.predictorOutput) return state.predictorOutput;
        return run.predict(hypothesis.lastToken.value_or(blank), decState);
    };
    auto emit = [&](int token, int timestamp, float confidence) {
        hypothesis.ySequence.push_back(token);
        hypothesis.timestamps.push_back(timestamp);
        hypothesis.tokenConfidences.push_back(confidence);
        hypothesis.score += confidence;
        hypothesis.lastToken = token;
        state.predictorOutput = run.predict(token, decState);
    };

    int lastEmissionFrame = -1;
    int emissionsAtFrame = 0;
    int emitted = 0;
    while (t < L) {
        run.setProjection(*currentProjection());
        JointDecision decision = run.joint(std::min(t, L - 1));
        int frame = t;
        if (decision.token == blank) {
            t += decision.duration == 0 ? 1 : decision.duration;
        } else if (decision.duration > 0) {
            t += decision.duration;
        } else {
            t += frame == lastEmissionFrame ? 1 : 0;
        }
        while (decision.token == blank && t < L) {
            decision = run.joint(std::min(t, L - 1));
            frame = t;
            t += (decision.token == blank && decision.duration == 0) ? 1 : decision.duration;
        }
        // A token found at a valid frame is kept even when its duration reaches past the end:
        // dropping it would lose the last word or punctuation of the audio.
        if (decision.token == blank) break;

        emitted += 1;
        if (emitted > tdt.maxTokensPerChunk) {
            logger.warning("Token limit of " + std::to_string(tdt.maxTokensPerChunk) +
                           " per chunk reached; the rest of the chunk is not decoded");
            break;
        }
        emit(decision.token, frame + frameOffset, decision.confidence);
        if (t >= L) break;

        if (frame == lastEmissionFrame) {
            emissionsAtFrame += 1;
            if (emissionsAtFrame >= tdt.maxSymbolsPerStep) {
                t = std::min(t + 1, L - 1);
                lastEmissionFrame = -1;
                emissionsAtFrame = 0;
            }
        } else if (tdt.maxSymbolsPerStep <= 1) {
            t = std::min(t + 1, L - 1);
            lastEmissionFrame = -1;
            emissionsAtFrame = 0;
        } else {
            lastEmissionFrame = frame;
            emissionsAtFrame = 1;
        }
    }

    if (isFinalChunk && tdt.maxSymbolsPerStep >= 1) {
        const int n = static_cast<int>(view.count);
        int u = t;
        int blanks = 0;
        for (int step = 0; step < tdt.maxSymbolsPerStep; ++step) {
            if (blanks >= tdt.consecutiveBlankLimit) break;
            run.setProjection(*currentProjection());
            const int frames[3] = {std::min(u, n - 1), std::min(L - 1, n - 1), std::min(std::max(0, L - 2), n - 1)};
            const JointDecision decision = run.joint(frames[step % 3]);
            if (decision.token == blank) {
                blanks += 1;
            } else {
                emit(decision.token, std::min(L - 1, u) + frameOffset, decision.confidence);
                blanks = 0;
            }
            u = std::min(L, u + std::max(1, decision.duration));
        }
    }

    if (isFinalChunk) state.predictorOutput.reset();
    state.hiddenState = decState.hiddenState;
    state.cellState = decState.cellState;
    state.predictorOutput = decState.predictorOutput;
    state.lastToken = hypothesis.lastToken;
    if (state.lastToken && isSentenceFinal(*state.lastToken)) state.predictorOutput.reset();
    state.timeJump = t - L;
    if (isFinalChunk) state.timeJump.reset();
    return hypothesis;
}

}  // namespace sonaric
