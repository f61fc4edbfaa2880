#include "Platform/Whisper/Encoder.hpp"

#include "Platform/Whisper/Kernels.hpp"
#include "Platform/Whisper/MelSpectrogram.hpp"

#include "Platform/Whisper/Gemm.hpp"

#include <algorithm>
#include <cmath>

namespace whisper {

Encoder::Encoder(const Model& model, compute::ThreadPool& pool) : model_(model), pool_(pool), linear_(pool) {}

// Convolution with kernel 3 and padding 1 as one product: every output frame gathers its
// 3 x inChannels inputs (channel-major, tap innermost, as the kernel is stored).
void Encoder::convolution(const std::vector<float>& input, int inChannels, int inFrames, int stride,
                          const Tensor& weight, const Tensor& bias, std::vector<float>& output, int outFrames) {
    const std::size_t width = static_cast<std::size_t>(inChannels) * 3;
    columns_.assign(static_cast<std::size_t>(outFrames) * width, 0.0f);
    // `input` is frame-major (frames x channels) except for the mel input, which is band-major;
    // stride 1 means the mel input here.
    const bool bandMajor = stride == 1;
    pool_.parallelFor(static_cast<std::size_t>(outFrames), 16, [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t t = begin; t < end; ++t) {
            float* row = columns_.data() + t * width;
            for (int k = 0; k < 3; ++k) {
                const long source = static_cast<long>(t) * stride + k - 1;
                if (source < 0 || source >= inFrames) {
                    continue;
                }
                for (int i = 0; i < inChannels; ++i) {
                    row[static_cast<std::size_t>(i) * 3 + static_cast<std::size_t>(k)] =
                        bandMajor ? input[static_cast<std::size_t>(i) * static_cast<std::size_t>(inFrames) + static_cast<std::size_t>(source)]
                                  : input[static_cast<std::size_t>(source) * static_cast<std::size_t>(inChannels) + static_cast<std::size_t>(i)];
                }
            }
        }
    });
    const int out = static_cast<int>(weight.ne[2]);
    output.resize(static_cast<std::size_t>(outFrames) * static_cast<std::size_t>(out));
    Gemm::B b;
    b.values = weight.f32();
    b.ld = static_cast<int>(width);
    Gemm::parallel(pool_, outFrames, out, static_cast<int>(width), columns_.data(), static_cast<int>(width), b, 1.0f,
                   bias.f32(), output.data(), out);
    pool_.parallelFor(static_cast<std::size_t>(outFrames), 8, [&](std::size_t begin, std::size_t end, int) {
        kernels::gelu(output.data() + begin * static_cast<std::size_t>(out), (end - begin) * static_cast<std::size_t>(out));
    });
}

void Encoder::run(const float* mel) {
    const HyperParameters& h = model_.hparams();
    const int frames = h.nAudioCtx;
    const auto s = static_cast<std::size_t>(h.nAudioState);
    const int inFrames = MelSpectrogram::kWindowFrames;

    std::vector<float> input(mel, mel + static_cast<std::size_t>(h.nMels) * static_cast<std::size_t>(inFrames));
    convolution(input, h.nMels, inFrames, 1, model_.conv1Weight(), model_.conv1Bias(), conv1_, inFrames);
    convolution(conv1_, h.nAudioState, inFrames, 2, model_.conv2Weight(), model_.conv2Bias(), x_, frames);
    const float* positions = model_.encoderPositions().f32();
    kernels::add(positions, x_.data(), static_cast<std::size_t>(frames) * s);

    normed_.resize(static_cast<std::size_t>(frames) * s);
    auto norm = [&](const Tensor& gamma, const Tensor& beta, std::vector<float>& target) {
        pool_.parallelFor(static_cast<std::size_t>(frames), 8, [&](std::size_t begin, std::size_t end, int) {
            for (std::size_t t = begin; t < end; ++t) {
                kernels::layerNorm(x_.data() + t * s, target.data() + t * s, s, gamma.f32(), beta.f32());
            }
        });
    };
    for (const EncoderLayer& layer : model_.encoderLayers()) {
        norm(*layer.attentionNormWeight, *layer.attentionNormBias, normed_);
        attention(layer.attention, normed_.data());
        kernels::add(projected_.data(), x_.data(), x_.size());
        norm(*layer.mlp.normWeight, *layer.mlp.normBias, normed_);
        mlp(layer.mlp);
        kernels::add(projected_.data(), x_.data(), x_.size());
    }
    output_.resize(x_.size());
    norm(model_.encoderNormWeight(), model_.encoderNormBias(), output_);
}

void Encoder::attention(const AttentionWeights& w, const float* a) {
    const HyperParameters& h = model_.hparams();
    const int frames = h.nAudioCtx;
    const int s = h.nAudioState;
    const int heads = h.nAudioHead;
    const int d = s / heads;
    const std::size_t size = static_cast<std::size_t>(frames) * static_cast<std::size_t>(s);
    q_.resize(size);
    k_.resize(size);
    v_.resize(size);
    attended_.resize(size);
    projected_.resize(size);
    linear_.apply(*w.query, w.queryBias, a, frames, q_.data());
    linear_.apply(*w.key, nullptr, a, frames, k_.data());
    linear_.apply(*w.value, w.valueBias, a, frames, v_.data());

    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    // One task per head and block of query frames: scores for the block, softmax, weighted values.
    const int blockFrames = 300;
    const int blocks = (frames + blockFrames - 1) / blockFrames;
    scores_.resize(static_cast<std::size_t>(pool_.threads()) * static_cast<std::size_t>(blockFrames) *
                   static_cast<std::size_t>(frames));
    gemmScratch_.resize(static_cast<std::size_t>(pool_.threads()));
    pool_.parallelFor(static_cast<std::size_t>(heads) * static_cast<std::size_t>(blocks), 1,
                      [&](std::size_t begin, std::size_t end, int participant) {
        float* scores = scores_.data() + static_cast<std::size_t>(participant) * static_cast<std::size_t>(blockFrames) *
                                             static_cast<std::size_t>(frames);
        for (std::size_t task = begin; task < end; ++task) {
            const int head = static_cast<int>(task / static_cast<std::size_t>(blocks));
            const int first = static_cast<int>(task % static_cast<std::size_t>(blocks)) * blockFrames;
            const int count = std::min(blockFrames, frames - first);
            const std::size_t column = static_cast<std::size_t>(head) * static_cast<std::size_t>(d);
            const std::size_t row = static_cast<std::size_t>(first) * static_cast<std::size_t>(s);
            auto& scratch = gemmScratch_[static_cast<std::size_t>(participant)];
            Gemm::B keys;
            keys.values = k_.data() + column;
            keys.ld = s;
            Gemm::serial(count, frames, d, q_.data() + row + column, s, keys, scale, nullptr, scores, frames, scratch);
            for (int t = 0; t < count; ++t) {
                kernels::softmax(scores + static_cast<std::size_t>(t) * static_cast<std::size_t>(frames),
                                 static_cast<std::size_t>(frames), 1.0f);
            }
            Gemm::B values;
            values.values = v_.data() + column;
            values.ld = s;
            values.kMajor = true;
            Gemm::serial(count, d, frames, scores, frames, values, 1.0f, nullptr, attended_.data() + row + column, s,
                         scratch);
        }
    });
    linear_.apply(*w.out, w.outBias, attended_.data(), frames, projected_.data());
}

void Encoder::mlp(const MlpWeights& w) {
    const HyperParameters& h = model_.hparams();
    const int frames = h.nAudioCtx;
    const auto width = static_cast<std::size_t>(w.fc1->rows());
    hidden_.resize(static_cast<std::size_t>(frames) * width);
    linear_.apply(*w.fc1, w.fc1Bias, normed_.data(), frames, hidden_.data());
    pool_.parallelFor(static_cast<std::size_t>(frames), 8, [&](std::size_t begin, std::size_t end, int) {
        kernels::gelu(hidden_.data() + begin * width, (end - begin) * width);
    });
    linear_.apply(*w.fc2, w.fc2Bias, hidden_.data(), frames, projected_.data());
}

}  // namespace whisper
