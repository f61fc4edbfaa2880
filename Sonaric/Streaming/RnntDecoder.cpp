#include "Sonaric/Streaming/RnntDecoder.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Sonaric/ASR/ASRError.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

namespace sonaric {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

std::shared_ptr<MLMultiArray> output(const coreml::MLFeatureProvider& provider, const std::string& model, const std::string& name) {
    auto value = provider.featureValue(name);
    if (!value || !value->multiArrayValue()) {
        throw ASRError::processingFailed("The " + model + " model returned no '" + name + "'");
    }
    return value->multiArrayValue();
}

std::shared_ptr<MLMultiArray> int32Array(std::vector<std::int64_t> shape, int value) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::int32);
    array->fill(value);
    return array;
}

}  // namespace

RnntDecoder::RnntDecoder(std::shared_ptr<PredictionModel> decoderModel, std::shared_ptr<PredictionModel> jointModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)) {
    reset();
}

void RnntDecoder::reset() {
    hState_ = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, hiddenSize}, MLMultiArrayDataType::float32);
    cState_ = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, hiddenSize}, MLMultiArrayDataType::float32);
    hState_->fill(0);
    cState_->fill(0);
    lastToken_ = blankId;
    prediction_.reset();
    predictionStep_.reset();
}

RnntDecoder::DecodeResult RnntDecoder::decode(const MLMultiArray& encoderOutput, int startFrame, int validOutputLen,
                                              bool useAllFrames) {
    DecodeResult result;
    if (encoderOutput.shape().size() != 3) {
        throw ASRError::processingFailed("Encoder output must be [1, C, T]");
    }
    const std::int64_t channels = encoderOutput.shape()[1];
    const std::int64_t frames = encoderOutput.shape()[2];
    const std::int64_t end = useAllFrames ? frames : std::min<std::int64_t>(frames, std::max(validOutputLen, 0));
    const auto& strides = encoderOutput.strides();
    const coreml::MLPredictionOptions options;
    for (std::int64_t t = std::max(startFrame, 0); t < end; ++t) {
        auto frame = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, channels, 1}, MLMultiArrayDataType::float32);
        auto* values = static_cast<float*>(frame->dataPointer());
        if (encoderOutput.dataType() == MLMultiArrayDataType::float32) {
            const auto* source = static_cast<const float*>(encoderOutput.dataPointer());
            for (std::int64_t c = 0; c < channels; ++c) values[c] = source[c * strides[1] + t * strides[2]];
        } else {
            for (std::int64_t c = 0; c < channels; ++c) values[c] = static_cast<float>(encoderOutput[std::vector<std::int64_t>{0, c, t}]);
        }
        for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
            if (!prediction_) {
                const coreml::MLDictionaryFeatureProvider decoderInput(std::map<std::string, std::shared_ptr<MLMultiArray>>{
                    {"targets", int32Array({1, 1}, lastToken_)},
                    {"target_length", int32Array({1}, 1)},
                    {"h_in", hState_},
                    {"c_in", cState_}});
                auto prediction = decoderModel_->prediction(decoderInput, options);
                auto decoderOut = output(*prediction, "decoder", "decoder");
                const auto& shape = decoderOut->shape();
                if (shape.size() == 3 && shape[2] >= 2) {
                    // Only the newest step of a multi-step output belongs to the last token.
                    auto last = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, shape[1], 1}, MLMultiArrayDataType::float32);
                    auto* lastValues = static_cast<float*>(last->dataPointer());
                    for (std::int64_t d = 0; d < shape[1]; ++d) {
                        lastValues[d] = static_cast<float>((*decoderOut)[std::vector<std::int64_t>{0, d, shape[2] - 1}]);
                    }
                    decoderOut = last;
                }
                prediction_ = std::move(prediction);
                predictionStep_ = std::move(decoderOut);
            }
            const auto& prediction = prediction_;
            const auto& decoderOut = predictionStep_;
            const coreml::MLDictionaryFeatureProvider jointInput(
                std::map<std::string, std::shared_ptr<MLMultiArray>>{{"encoder_step", frame}, {"decoder_step", decoderOut}});
            auto decision = output(*jointModel_->prediction(jointInput, options), "joint", "token_id");
            if (decision->count() < 1) throw ASRError::processingFailed("The joint model returned an empty 'token_id'");
            const double raw = (*decision)[0];
            if (!std::isfinite(raw)) throw ASRError::processingFailed("The joint model returned no token id");
            const int token = static_cast<int>(raw);
            if (token == eouId) {
                result.eouDetected = true;
                return result;
            }
            if (token == blankId) break;
            // Read both states before touching any so a malformed prediction changes nothing.
            auto h = output(*prediction, "decoder", "h_out");
            auto c = output(*prediction, "decoder", "c_out");
            result.tokenIds.push_back(token);
            lastToken_ = token;
            hState_ = h;
            cState_ = c;
            prediction_.reset();
            predictionStep_.reset();
        }
    }
    return result;
}

}  // namespace sonaric
