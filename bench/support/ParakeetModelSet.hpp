#pragma once

#include "bench/support/FastConformerWriter.hpp"

#include <cstdint>
#include <filesystem>

namespace benchsupport {

/// Writes the log-mel preprocessor of the Parakeet models (also the CTC models' mel model): a
/// Hann-windowed real DFT of 512-sample frames every 160 samples, power, 128 mel bands, log,
/// per-band normalisation over time; "audio_signal" [1, 240000] and "audio_length" in, "mel"
/// [1, 128, 1501] and "mel_length" out.
void writeParakeetPreprocessor(const std::filesystem::path& folder);

/// Writes a Parakeet-shaped model set with random weights into `folder`, as real compiled models
/// the model store loads: a log-mel preprocessor (512-point frames every 160 samples, 128 bands,
/// per-band normalisation), the FastConformer encoder of `encoder` with valid lengths, a 2-layer
/// LSTM prediction network of width 640 over an 8193-token embedding, a joint network
/// 1024 + 640 -> 640 -> 8198 that decides token, probability and duration, and the vocabulary.
/// `blankBias` is added to the blank's logit so that random weights emit speech-like token rates.
/// Returns the encoder's number of parameters.
std::uint64_t writeParakeetModelSet(const std::filesystem::path& folder, const FastConformerDimensions& encoder,
                                    float blankBias = 6.0f);

/// The prediction network alone (targets, target_length, h_in, c_in -> decoder, h_out, c_out),
/// its layers written as gate arithmetic or, with `lstmOperations`, as one `lstm` operation each
/// (the form converters write).
void writeParakeetDecoder(const std::filesystem::path& folder, bool lstmOperations = false);
/// The joint network alone (encoder_step, decoder_step -> token_id, token_prob, duration).
void writeParakeetJoint(const std::filesystem::path& folder, float blankBias = 6.0f);

}  // namespace benchsupport
