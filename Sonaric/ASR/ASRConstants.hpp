#pragma once

#include <cstdint>

namespace sonaric {

/// The fixed audio and model geometry of the offline recogniser.
struct ASRConstants {
    /// Samples per second of every recogniser input.
    static constexpr int sampleRate = 16000;
    /// The model window: the longest audio one model call covers (15 s), the single-pass limit
    /// and the length every chunk of chunked transcription is padded to.
    static constexpr int maxModelSamples = 240000;
    /// Samples between two mel frames (10 ms).
    static constexpr int melHopSize = 160;
    /// Mel frames per encoder frame.
    static constexpr int encoderSubsampling = 8;
    /// Width of one encoder output frame.
    static constexpr int encoderHiddenSize = 1024;
    /// Width of the decoder's recurrent state, whose arrays have the shape [2, 1, 640].
    static constexpr int decoderHiddenSize = 640;
    /// Samples per encoder frame (80 ms).
    static constexpr int samplesPerEncoderFrame = melHopSize * encoderSubsampling;

    /// The number of encoder frames that cover `sampleCount` samples (rounded up). Throws
    /// std::out_of_range when the count does not fit in an int.
    static int calculateEncoderFrames(std::int64_t sampleCount);
};

static_assert(ASRConstants::samplesPerEncoderFrame == 1280);

}  // namespace sonaric
