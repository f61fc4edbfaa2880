#pragma once

#include "Platform/Whisper/Linear.hpp"
#include "Platform/Whisper/Model.hpp"
#include "Platform/Compute/ThreadPool.hpp"

#include <cstdint>
#include <vector>

namespace whisper {

/// The audio encoder: two convolutions, sinusoidal positions and pre-norm transformer blocks over
/// one 30 s window of log-mel frames.
class Encoder {
public:
    Encoder(const Model& model, compute::ThreadPool& pool);

    /// `mel` holds n_mels x 3000 values, row-major by band. The result, 1500 x state width, is
    /// available through output() until the next run.
    void run(const float* mel);

    const std::vector<float>& output() const { return output_; }
    int frames() const { return model_.hparams().nAudioCtx; }

private:
    void convolution(const std::vector<float>& input, int inChannels, int inFrames, int stride, const Tensor& weight,
                     const Tensor& bias, std::vector<float>& output, int outFrames);
    void attention(const AttentionWeights& w, const float* a);
    void attendFloat(int frames, int s, int heads, float scale);
    void attendReduced(int frames, int s, int heads, float scale, const Tensor* queryBias, const Tensor* valueBias);
    void mlp(const MlpWeights& w);

    const Model& model_;
    compute::ThreadPool& pool_;
    Linear linear_;
    std::vector<float> x_;       // frames x state
    std::vector<float> normed_;  // frames x state
    std::vector<float> q_, k_, v_, attended_, projected_;
    std::vector<float> scores_;
    std::vector<float> keysPacked_, valuesPacked_;  // fp32 attention: each head's, packed for Gemm
    std::vector<std::uint16_t> keys16_, values16_;  // packed BF16, head after head
    std::vector<std::vector<float>> gemmScratch_;
    std::vector<float> hidden_;
    std::vector<float> columns_;
    std::vector<float> conv1_;
    std::vector<float> output_;
};

}  // namespace whisper
