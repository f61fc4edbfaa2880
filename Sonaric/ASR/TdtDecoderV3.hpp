#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Sonaric/ASR/ASRConfig.hpp"
#include "Sonaric/ASR/PredictionModel.hpp"
#include "Sonaric/ASR/TdtDecoderState.hpp"
#include "Sonaric/ASR/TdtHypothesis.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <array>
#include <memory>

namespace sonaric {

/// Greedy token-and-duration transducer decoding of one encoder output: at each step the joint
/// network names one token and how many encoder frames to advance; a blank emits nothing, any
/// other token is emitted and fed back into the prediction network. The caller's state carries
/// the prediction network's state, the last token and the overshoot past the end (`timeJump`)
/// from one call to the next.
///
/// One decoder serves one call at a time (its prediction options are shared by the calls).
class TdtDecoderV3 {
public:
    /// The token ids after which the cached projection is dropped (sentence-final pieces).
    static constexpr std::array<int, 3> sentenceFinalTokens{7883, 7952, 7948};
    static bool isSentenceFinal(int token);

    /// Throws std::invalid_argument for a configuration with a validationError().
    explicit TdtDecoderV3(ASRConfig config);

    AppLogger logger{"TDT"};
    ASRConfig config;
    coreml::MLPredictionOptions predictionOptions;

    /// Decodes `encoderOutput` ([1, 1024, frames] or [1, frames, 1024] float32):
    /// `encoderLength` valid frames, of which `audioFrameCount` hold real audio; decoding starts
    /// at the state's `timeJump` plus `startAdjustment`; `frameOffset` is added to every
    /// timestamp; the final chunk of an audio also flushes the last frames. Updates `state` in
    /// place. Throws ASRError::processingFailed for malformed model outputs and passes model
    /// failures on unchanged.
    TdtHypothesis decode(const std::shared_ptr<coreml::MLMultiArray>& encoderOutput, int encoderLength,
                         int audioFrameCount, PredictionModel& decoderModel, PredictionModel& jointModel,
                         TdtDecoderState& state, int startAdjustment, bool isFinalChunk, int frameOffset);
};

}  // namespace sonaric
