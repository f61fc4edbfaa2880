#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace modelwriter {
class MilProgram;
}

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

/// The encoder's parts, for models that embed them in a program of their own (weights named
/// "sub_*", "pos_emb" and "l<k>_*"; `parameters` counts the random weights written).
/// Frames after the 8x subsampling of `frames` input frames.
long fastConformerFrames(long frames);
/// The subsampling over `x` [1, 1, d.frames, d.mels] (fp16) to [1, T, d.model]; returns its name.
std::string fastConformerSubsampling(modelwriter::MilProgram& p, std::uint64_t& parameters, const std::string& x,
                                     const FastConformerDimensions& d);
/// The sinusoidal encodings of relative positions T-1 ... -(T-1): [2T - 1, model] values.
std::vector<float> relativePositionTable(long T, long model);
/// Relative-position attention's scores before scaling, [1, H, T, T]: qu·kᵀ plus qv·posᵀ moved
/// into place by the rel-shift (pad, reshape, slice) as exported models write it; qu, qv and k
/// are [1, H, T, E], pos [1, H, 2T - 1, E].
std::string relativeAttentionScores(modelwriter::MilProgram& p, const std::string& qu, const std::string& qv, const std::string& k,
                                    const std::string& pos, long H, long T);
/// `d.layers` blocks over `x` [1, T, d.model] (fp16); returns the output's name.
std::string fastConformerBlocks(modelwriter::MilProgram& p, std::uint64_t& parameters, const std::string& x, long T,
                                const FastConformerDimensions& d);

}  // namespace benchsupport
