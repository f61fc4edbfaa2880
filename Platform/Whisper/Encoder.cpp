#include "Platform/Whisper/Encoder.hpp"

#include "Platform/Compute/Bfloat16Attention.hpp"
#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/Compute/RowKernels.hpp"
#include "Platform/Whisper/Gemm.hpp"
#include "Platform/Whisper/Kernels.hpp"
#include "Platform/Whisper/MelSpectrogram.hpp"

#include <algorithm>
#include <cmath>

namespace whisper {

Encoder::Encoder(const Model& model, compute::ThreadPool& pool) : model_(model), pool_(pool), linear_(pool) {}

// Convolution with kernel 3 and padding 1 as one product: every output frame gathers its
// 3 x inChannels inputs (channel-major, tap innermost, as the kernel is stored).
void Encoder::convolution(const std::vector<float>& input, int inChannels, int inFrames, int stride,
                          const Tensor& weight, const Tensor& bias, std::vector<float>& output, int outFrames) {
    const std::size_t width = static_cast<std::size_t>(inChannels) * 3;
    // Every entry is written below (zeros for the padding), in parallel.
    columns_.resize(static_cast<std::size_t>(outFrames) * width);
    // `input` is frame-major (frames x channels) except for the mel input, which is band-major;
    // stride 1 means the mel input here.
    const bool bandMajor = stride == 1;
    pool_.parallelFor(static_cast<std::size_t>(outFrames), 16, [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t t = begin; t < end; ++t) {
            float* row = columns_.data() + t * width;
            for (int k = 0; k < 3; ++k) {
                const long source = static_cast<long>(t) * stride + k - 1;
                if (source < 0 || source >= inFrames) {
                    for (int i = 0; i < inChannels; ++i) row[static_cast<std::size_t>(i) * 3 + static_cast<std::size_t>(k)] = 0.0f;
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
    const bool prepared = !weight.prepared.empty();
    if (prepared) {
        // The bias is added below, with the activation.
        weight.prepared.multiply(pool_, false, outFrames, 1.0f, columns_.data(), static_cast<std::int64_t>(width), 0.0f,
                                 output.data(), out);
    } else {
        Gemm::B b;
        b.values = weight.f32();
        b.ld = static_cast<int>(width);
        Gemm::parallel(pool_, outFrames, out, static_cast<int>(width), columns_.data(), static_cast<int>(width), b, 1.0f,
                       bias.f32(), output.data(), out);
    }
    pool_.parallelFor(static_cast<std::size_t>(outFrames), 8, [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t t = begin; t < end; ++t) {
            float* row = output.data() + t * static_cast<std::size_t>(out);
            if (prepared) {
                kernels::add(bias.f32(), row, static_cast<std::size_t>(out));
            }
            kernels::gelu(row, static_cast<std::size_t>(out));
        }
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
    // x += the sublayer's output and its bias (when `residual`), then target = norm(x): one pass
    // over the frames, each row still in cache for the norm. The products that feed it leave
    // their bias out, so it is added here rather than copied into their output first.
    auto residualThenNorm = [&](bool residual, const Tensor* bias, const Tensor& gamma, const Tensor& beta,
                                std::vector<float>& target) {
        pool_.parallelFor(static_cast<std::size_t>(frames), 8, [&](std::size_t begin, std::size_t end, int) {
            for (std::size_t t = begin; t < end; ++t) {
                float* row = x_.data() + t * s;
                if (residual) {
                    kernels::add(projected_.data() + t * s, row, s);
                    if (bias != nullptr) {
                        kernels::add(bias->f32(), row, s);
                    }
                }
                kernels::layerNorm(row, target.data() + t * s, s, gamma.f32(), beta.f32());
            }
        });
    };
    const auto& layers = model_.encoderLayers();
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const EncoderLayer& layer = layers[l];
        if (l == 0) {
            residualThenNorm(false, nullptr, *layer.attentionNormWeight, *layer.attentionNormBias, normed_);
        }
        attention(layer.attention, normed_.data());
        residualThenNorm(true, layer.attention.outBias, *layer.mlp.normWeight, *layer.mlp.normBias, normed_);
        mlp(layer.mlp);
        if (l + 1 < layers.size()) {
            residualThenNorm(true, layer.mlp.fc2Bias, *layers[l + 1].attentionNormWeight, *layers[l + 1].attentionNormBias,
                             normed_);
        } else {
            output_.resize(x_.size());
            residualThenNorm(true, layer.mlp.fc2Bias, model_.encoderNormWeight(), model_.encoderNormBias(), output_);
        }
    }
    if (layers.empty()) {
        output_.resize(x_.size());
        residualThenNorm(false, nullptr, model_.encoderNormWeight(), model_.encoderNormBias(), output_);
    }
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
    // On the BF16 path the attention adds the query and value biases; the output projection's
    // bias is always added with the residual. Every processor with BF16 products has the
    // attention kernel's instructions; without them the fp32 attention stands in.
    const bool reduced = compute::reducedPrecisionProducts() && compute::Bfloat16Attention::available();
    linear_.apply(*w.query, reduced ? nullptr : w.queryBias, a, frames, q_.data());
    linear_.apply(*w.key, nullptr, a, frames, k_.data());
    linear_.apply(*w.value, reduced ? nullptr : w.valueBias, a, frames, v_.data());

    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    if (reduced) {
        attendReduced(frames, s, heads, scale, w.queryBias, w.valueBias);
    } else {
        attendFloat(frames, s, heads, scale);
    }
    linear_.apply(*w.out, nullptr, attended_.data(), frames, projected_.data());
}

void Encoder::attendFloat(int frames, int s, int heads, float scale) {
    const int d = s / heads;
    // Each head's keys and values packed once for the products (every block of queries of the
    // head multiplies them), then one task per head and block of query frames: scores for the
    // block, softmax, weighted values. A block's scores stay in the core's second-level cache.
    const std::size_t keySize = Gemm::packedSize(frames, d);
    const std::size_t valueSize = Gemm::packedSize(d, frames);
    keysPacked_.resize(static_cast<std::size_t>(heads) * keySize);
    valuesPacked_.resize(static_cast<std::size_t>(heads) * valueSize);
    pool_.parallelFor(static_cast<std::size_t>(heads) * 2, 1, [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t task = begin; task < end; ++task) {
            const std::size_t head = task / 2;
            Gemm::B b;
            b.values = (task % 2 == 0 ? k_.data() : v_.data()) + head * static_cast<std::size_t>(d);
            b.ld = s;
            if (task % 2 == 0) {
                Gemm::pack(b, frames, d, keysPacked_.data() + head * keySize);
            } else {
                b.kMajor = true;
                Gemm::pack(b, d, frames, valuesPacked_.data() + head * valueSize);
            }
        }
    });
    constexpr int blockFrames = 60;
    const int blocks = (frames + blockFrames - 1) / blockFrames;
    scores_.resize(static_cast<std::size_t>(pool_.threads()) * static_cast<std::size_t>(blockFrames) *
                   static_cast<std::size_t>(frames));
    gemmScratch_.resize(static_cast<std::size_t>(pool_.threads()));
    pool_.parallelFor(static_cast<std::size_t>(heads) * static_cast<std::size_t>(blocks), 1,
                      [&](std::size_t begin, std::size_t end, int participant) {
        float* scores = scores_.data() + static_cast<std::size_t>(participant) * static_cast<std::size_t>(blockFrames) *
                                             static_cast<std::size_t>(frames);
        auto& scratch = gemmScratch_[static_cast<std::size_t>(participant)];
        for (std::size_t task = begin; task < end; ++task) {
            const auto head = task / static_cast<std::size_t>(blocks);
            const int first = static_cast<int>(task % static_cast<std::size_t>(blocks)) * blockFrames;
            const int count = std::min(blockFrames, frames - first);
            const std::size_t column = head * static_cast<std::size_t>(d);
            const std::size_t row = static_cast<std::size_t>(first) * static_cast<std::size_t>(s);
            Gemm::serialPacked(count, frames, d, q_.data() + row + column, s, keysPacked_.data() + head * keySize, scale,
                               scores, frames, scratch);
            // The softmax's division is left to the weighted values: each output row (d values)
            // is divided by its sum, rather than each row of probabilities (all the frames).
            float sums[blockFrames];
            for (int t = 0; t < count; ++t) {
                sums[t] = compute::rows::softmaxNumerators(scores + static_cast<std::size_t>(t) * static_cast<std::size_t>(frames),
                                                           frames, 1.0f);
            }
            float* out = attended_.data() + row + column;
            Gemm::serialPacked(count, d, frames, scores, frames, valuesPacked_.data() + head * valueSize, 1.0f, out, s,
                               scratch);
            for (int t = 0; t < count; ++t) {
                const float inverse = 1.0f / sums[t];
                float* o = out + static_cast<std::size_t>(t) * static_cast<std::size_t>(s);
                for (int j = 0; j < d; ++j) o[j] *= inverse;
            }
        }
    });
}

// Every head by the BF16 attention kernel, as the layers' weights are in BF16: keys and values
// packed once per head (in chunks, in parallel), then tiles of a few query frames of one head
// each, whose scores, softmax and weighted values stay in the thread's cache. The kernel adds the
// query bias as it reads the queries; the value bias is added to the output instead of to every
// value, which is the same since each row of probabilities sums to one.
void Encoder::attendReduced(int frames, int s, int heads, float scale, const Tensor* queryBias, const Tensor* valueBias) {
    using Kernel = compute::Bfloat16Attention;
    const std::int64_t n = frames, d = s / heads, stride = s;
    const std::int64_t keySize = Kernel::keySize(n, d), valueSize = Kernel::valueSize(n, d);
    const std::int64_t keyChunks = Kernel::keyChunks(n), valueChunks = Kernel::valueChunks(n);
    keys16_.resize(static_cast<std::size_t>(heads * keySize));
    values16_.resize(static_cast<std::size_t>(heads * valueSize));
    // There is one key chunk more than value chunks (room for the kernel's reads past the end).
    pool_.parallelFor(heads * keyChunks, 1, [&](std::size_t begin, std::size_t end) {
        for (auto task = static_cast<std::int64_t>(begin); task < static_cast<std::int64_t>(end); ++task) {
            const std::int64_t head = task / keyChunks, chunk = task % keyChunks;
            Kernel::packKeys(k_.data() + head * d, stride, n, d, chunk, keys16_.data() + head * keySize);
            if (chunk < valueChunks) {
                Kernel::packValues(v_.data() + head * d, stride, n, d, chunk, values16_.data() + head * valueSize);
            }
        }
    });
    // Tiles in head order, so that neighbouring tiles share their head's packed keys and values.
    const std::int64_t tiles = (n + Kernel::kTileRows - 1) / Kernel::kTileRows;
    pool_.parallelFor(heads * tiles, 1, [&](std::size_t begin, std::size_t end) {
        for (auto task = static_cast<std::int64_t>(begin); task < static_cast<std::int64_t>(end); ++task) {
            const std::int64_t head = task / tiles, first = task % tiles * Kernel::kTileRows;
            Kernel::Tile t;
            t.rows = std::min(Kernel::kTileRows, n - first);
            t.keys = n;
            t.depth = d;
            t.valueDepth = d;
            t.query = q_.data() + first * stride + head * d;
            t.queryStride = stride;
            t.queryBias = queryBias != nullptr ? queryBias->f32() + head * d : nullptr;
            t.packedKeys = keys16_.data() + head * keySize;
            t.packedValues = values16_.data() + head * valueSize;
            t.scale = scale;
            t.out = attended_.data() + first * stride + head * d;
            t.outStride = stride;
            Kernel::attend(t);
            if (valueBias != nullptr) {
                for (std::int64_t r = 0; r < t.rows; ++r) {
                    kernels::add(valueBias->f32() + head * d, t.out + r * stride, static_cast<std::size_t>(d));
                }
            }
        }
    });
}

void Encoder::mlp(const MlpWeights& w) {
    const HyperParameters& h = model_.hparams();
    const int frames = h.nAudioCtx;
    const auto width = static_cast<std::size_t>(w.fc1->rows());
    hidden_.resize(static_cast<std::size_t>(frames) * width);
    if (!w.fc1->prepared.empty()) {
        // Bias and activation applied to each finished block of the product while it is in cache.
        const compute::PreparedWeights::Finish activation = [](float* c, std::int64_t rows, std::int64_t columns,
                                                               std::int64_t ld) {
            for (std::int64_t r = 0; r < rows; ++r) kernels::gelu(c + r * ld, static_cast<std::size_t>(columns));
        };
        w.fc1->prepared.multiply(pool_, false, frames, 1.0f, normed_.data(), w.fc1->cols(),
                                 w.fc1Bias != nullptr ? w.fc1Bias->f32() : nullptr, hidden_.data(),
                                 static_cast<std::int64_t>(width), activation);
        linear_.apply(*w.fc2, nullptr, hidden_.data(), frames, projected_.data());
        return;
    }
    // Biases added here and with the residual, in passes over the output that happen anyway.
    linear_.apply(*w.fc1, nullptr, normed_.data(), frames, hidden_.data());
    pool_.parallelFor(static_cast<std::size_t>(frames), 8, [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t t = begin; t < end; ++t) {
            float* row = hidden_.data() + t * width;
            if (w.fc1Bias != nullptr) {
                kernels::add(w.fc1Bias->f32(), row, width);
            }
            kernels::gelu(row, width);
        }
    });
    linear_.apply(*w.fc2, nullptr, hidden_.data(), frames, projected_.data());
}

}  // namespace whisper
