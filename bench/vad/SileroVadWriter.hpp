#pragma once

#include <cstdint>
#include <string>

namespace benchsupport {

/// Writes `folder` (a .mlmodelc) shaped like the Silero voice-activity model v6 for 256 ms
/// chunks, with random fp16 weights: "audio_input" [1, 4160] as 8 windows of 576 samples; a learned
/// STFT front-end (reflect padding of 64, a convolution of 258 filters of 256 taps with stride 128,
/// magnitude of 129 bins); four convolution blocks (129→128, 128→64 stride 2, 64→64 stride 2,
/// 64→128) with ReLU; an LSTM of 128 over the 8 windows from "hidden_state" and "cell_state";
/// the decoder (ReLU, 1×1 convolution, sigmoid) and the largest of the 8 probabilities as
/// "vad_output". Returns the number of parameters.
std::uint64_t writeSileroVadModel(const std::string& folder);

}  // namespace benchsupport
