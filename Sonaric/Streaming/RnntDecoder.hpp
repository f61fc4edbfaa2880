#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/PredictionModel.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace sonaric {

/// Greedy recurrent-transducer decoding of a streaming encoder's frames with a prediction
/// network ("decoder", one LSTM layer of 640) and a joint network that returns the chosen
/// token id. The end-of-utterance token stops a chunk's decoding. The LSTM state and the last
/// token carry from one call to the next until `reset()`.
///
/// The prediction network's output depends only on the last token and the state, which change
/// only when a token is emitted; so it runs once per emitted token (and once after a reset),
/// not again for every frame that ends in blank.
class RnntDecoder {
public:
    struct DecodeResult {
        /// Emitted tokens in order (never blank or end of utterance).
        std::vector<int> tokenIds;
        bool eouDetected = false;
    };

    static constexpr int blankId = 1026;
    static constexpr int eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr int hiddenSize = 640;
    static constexpr int layers = 1;

    RnntDecoder(std::shared_ptr<PredictionModel> decoderModel, std::shared_ptr<PredictionModel> jointModel);

    /// Zero state, last token blank.
    void reset();

    /// Decodes frames startFrame ..< (useAllFrames ? T : min(T, validOutputLen)) of an encoder
    /// output [1, C, T] (any strides). Throws the models' errors, and ASRError::processingFailed
    /// when a prediction lacks one of its outputs.
    DecodeResult decode(const coreml::MLMultiArray& encoderOutput, int startFrame, int validOutputLen, bool useAllFrames);

    int lastToken() const { return lastToken_; }
    const coreml::MLMultiArray& hState() const { return *hState_; }
    const coreml::MLMultiArray& cState() const { return *cState_; }

private:
    std::shared_ptr<PredictionModel> decoderModel_;
    std::shared_ptr<PredictionModel> jointModel_;
    std::shared_ptr<coreml::MLMultiArray> hState_;
    std::shared_ptr<coreml::MLMultiArray> cState_;
    int lastToken_ = blankId;
    /// The prediction network's run for lastToken_ and the state, while they are unchanged.
    std::shared_ptr<coreml::MLFeatureProvider> prediction_;
    std::shared_ptr<coreml::MLMultiArray> predictionStep_;
};

}  // namespace sonaric
