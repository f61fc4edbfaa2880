#pragma once

#include <cstdint>
#include <string>

namespace benchsupport {

/// The speaker segmentation network of the online diarizer at full size, random weights: sinc
/// convolution (80 filters, kernel 251, stride 10), |x|, max-pool 3, instance norm, leaky ReLU;
/// two convolutions of 60 (kernel 5) each with max-pool 3, instance norm and leaky ReLU; a 4-layer
/// bidirectional LSTM of 128; two linear layers of 128; 7 powerset log-probabilities.
/// "audio" [1, 1, 160000] -> "segments" [1, 589, 7]; with `flexibleBatch` the batch runs from
/// 1 to 32 (the offline diarizer's windows). Returns the parameter count.
std::uint64_t writeSegmentationModel(const std::string& folder, bool flexibleBatch = false);

/// The speaker embedding network at full size, random weights: an 80-bin log filterbank (25 ms
/// windows every 10 ms, 512-point spectrum), a ResNet34 (channels 32-64-128-256, blocks 3-4-6-3),
/// mask-weighted statistics pooling and a 256-value projection.
/// "waveform" [3, 160000], "mask" [3, 589] -> "embedding" [3, 256]. Returns the parameter count.
std::uint64_t writeEmbeddingModel(const std::string& folder);

/// The offline diarizer's split of the same network: the filterbank alone, batch 1 ("audio"
/// [1, 1, 160000] -> "fbank_features" [1, 998, 80]), the ResNet34 with its pooling
/// ("fbank_features" [n, 998, 80], "weights" [n, 589] -> "embedding" [n, 256]), and a 256 -> 128
/// PLDA projection ("embeddings" [n, 256] -> "rho" [n, 128]), both with a flexible batch n of 1
/// to 32.
/// Each returns its parameter count.
std::uint64_t writeFilterbankModel(const std::string& folder);
std::uint64_t writeSpeakerEmbeddingModel(const std::string& folder);
std::uint64_t writePldaModel(const std::string& folder);

}  // namespace benchsupport
