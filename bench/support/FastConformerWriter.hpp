#pragma once

#include <cstdint>
#include <string>

namespace benchsupport {

/// The size of a FastConformer encoder: 8x depthwise-striding subsampling of `mels` bands over
/// `frames` frames, then `layers` blocks of width `model` with relative-position attention.
struct FastConformerDimensions {
    long mels = 128, frames = 1501, channels = 256, model = 1024, heads = 8, ff = 4096, kernel = 9, layers = 24;
};

/// Writes the encoder as a compiled model (model.mil + weights/weight.bin) with random fp16
/// weights into `folder`; input `mel` [1, mels, frames], output `encoder`. Returns the number of
/// parameters.
std::uint64_t writeFastConformerEncoder(const std::string& folder, const FastConformerDimensions& d);

}  // namespace benchsupport
