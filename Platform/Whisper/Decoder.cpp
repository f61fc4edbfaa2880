#include "Platform/Whisper/Decoder.hpp"

#include "Platform/Compute/Half.hpp"
#include "Platform/Whisper/Kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace whisper {

Decoder::Decoder(const Model& model, compute::ThreadPool& pool) : model_(model), pool_(pool), linear_(pool) {}

void Decoder::setEncoderOutput(const std::vector<float>& encoderOutput) {
    const HyperParameters& h = model_.hparams();
    const auto layers = model_.decoderLayers().size();
    const std::size_t size = static_cast<std::size_t>(h.nAudioCtx) * static_cast<std::size_t>(h.nTextState);
    crossKeys_.resize(layers);
    crossValues_.resize(layers);
    for (std::size_t l = 0; l < layers; ++l) {
        const AttentionWeights& w = model_.decoderLayers()[l].cross;
        crossKeys_[l].resize(size);
        crossValues_[l].resize(size);
        projection_.resize(size);
        auto toHalf = [&](std::vector<std::uint16_t>& target) {
            pool_.parallelFor(size, 4096, [&](std::size_t begin, std::size_t end, int) {
                compute::convertFloatToHalf(projection_.data() + begin, target.data() + begin, end - begin);
            });
        };
        linear_.apply(*w.key, nullptr, encoderOutput.data(), h.nAudioCtx, projection_.data());
        toHalf(crossKeys_[l]);
        linear_.apply(*w.value, w.valueBias, encoderOutput.data(), h.nAudioCtx, projection_.data());
        toHalf(crossValues_[l]);
    }
}

KeyValueCache Decoder::emptyCache() const {
    const HyperParameters& h = model_.hparams();
    KeyValueCache cache;
    const std::size_t size = static_cast<std::size_t>(h.nTextCtx) * static_cast<std::size_t>(h.nTextState);
    cache.keys.assign(model_.decoderLayers().size(), std::vector<float>(size));
    cache.values.assign(model_.decoderLayers().size(), std::vector<float>(size));
    return cache;
}

bool Decoder::forward(const int* tokens, int count, KeyValueCache& cache, const std::vector<int>& logitRows,
                      std::vector<float>& logits) {
    const HyperParameters& h = model_.hparams();
    const auto s = static_cast<std::size_t>(h.nTextState);
    if (count <= 0 || cache.length + count > h.nTextCtx || crossKeys_.empty()) {
        return false;
    }
    for (int j = 0; j < count; ++j) {
        if (tokens[j] < 0 || tokens[j] >= h.nVocab) {
            return false;
        }
    }
    for (int row : logitRows) {
        if (row < 0 || row >= count) {
            return false;
        }
    }
    const std::size_t n = static_cast<std::size_t>(count);
    x_.resize(n * s);
    normed_.resize(n * s);
    const Tensor& embedding = model_.tokenEmbedding();
    const float* positions = model_.decoderPositions().f32();
    for (std::size_t j = 0; j < n; ++j) {
        float* row = x_.data() + j * s;
        dequantizeRow(embedding.type, embedding.row(tokens[j]), row, s);
        kernels::add(positions + (static_cast<std::size_t>(cache.length) + j) * s, row, s);
    }

    const auto& layers = model_.decoderLayers();
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const DecoderLayer& layer = layers[l];
        for (std::size_t j = 0; j < n; ++j) {
            kernels::layerNorm(x_.data() + j * s, normed_.data() + j * s, s, layer.attentionNormWeight->f32(),
                               layer.attentionNormBias->f32());
        }
        selfAttention(layer, l, count, cache);
        kernels::add(projected_.data(), x_.data(), n * s);
        for (std::size_t j = 0; j < n; ++j) {
            kernels::layerNorm(x_.data() + j * s, normed_.data() + j * s, s, layer.crossNormWeight->f32(),
                               layer.crossNormBias->f32());
        }
        crossAttention(layer, l, count);
        kernels::add(projected_.data(), x_.data(), n * s);
        for (std::size_t j = 0; j < n; ++j) {
            kernels::layerNorm(x_.data() + j * s, normed_.data() + j * s, s, layer.mlp.normWeight->f32(),
                               layer.mlp.normBias->f32());
        }
        mlp(layer.mlp, count);
        kernels::add(projected_.data(), x_.data(), n * s);
    }
    cache.length += count;

    selected_.resize(logitRows.size() * s);
    for (std::size_t r = 0; r < logitRows.size(); ++r) {
        kernels::layerNorm(x_.data() + static_cast<std::size_t>(logitRows[r]) * s, selected_.data() + r * s, s,
                           model_.decoderNormWeight().f32(), model_.decoderNormBias().f32());
    }
    logits.resize(logitRows.size() * static_cast<std::size_t>(h.nVocab));
    if (!logitRows.empty()) {
        linear_.applyDirect(embedding, nullptr, selected_.data(), static_cast<int>(logitRows.size()), logits.data());
    }
    return true;
}

void Decoder::selfAttention(const DecoderLayer& layer, std::size_t layerIndex, int count, KeyValueCache& cache) {
    const HyperParameters& h = model_.hparams();
    const auto s = static_cast<std::size_t>(h.nTextState);
    const std::size_t n = static_cast<std::size_t>(count);
    const AttentionWeights& w = layer.attention;
    q_.resize(n * s);
    attended_.resize(n * s);
    projected_.resize(n * s);
    float* keys = cache.keys[layerIndex].data() + static_cast<std::size_t>(cache.length) * s;
    float* values = cache.values[layerIndex].data() + static_cast<std::size_t>(cache.length) * s;
    linear_.applyMany({{w.query, w.queryBias, q_.data()}, {w.key, nullptr, keys}, {w.value, w.valueBias, values}},
                      normed_.data(), count);

    const int heads = h.nTextHead;
    const auto d = s / static_cast<std::size_t>(heads);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    const auto ctx = static_cast<std::size_t>(h.nTextCtx);
    scores_.resize(static_cast<std::size_t>(pool_.threads()) * ctx);
    const float* allKeys = cache.keys[layerIndex].data();
    const float* allValues = cache.values[layerIndex].data();
    pool_.parallelFor(n * static_cast<std::size_t>(heads), 1, [&](std::size_t begin, std::size_t end, int thread) {
        float* score = scores_.data() + static_cast<std::size_t>(thread) * ctx;
        for (std::size_t item = begin; item < end; ++item) {
            const std::size_t j = item / static_cast<std::size_t>(heads);
            const std::size_t head = item % static_cast<std::size_t>(heads);
            const std::size_t visible = static_cast<std::size_t>(cache.length) + j + 1;  // causal
            const float* q = q_.data() + j * s + head * d;
            for (std::size_t p = 0; p < visible; ++p) {
                score[p] = kernels::dot(q, allKeys + p * s + head * d, d);
            }
            kernels::softmax(score, visible, scale);
            float* out = attended_.data() + j * s + head * d;
            std::fill(out, out + d, 0.0f);
            for (std::size_t p = 0; p < visible; ++p) {
                kernels::axpy(score[p], allValues + p * s + head * d, out, d);
            }
        }
    });
    linear_.apply(*w.out, w.outBias, attended_.data(), count, projected_.data());
}

void Decoder::crossAttention(const DecoderLayer& layer, std::size_t layerIndex, int count) {
    const HyperParameters& h = model_.hparams();
    const auto s = static_cast<std::size_t>(h.nTextState);
    const std::size_t n = static_cast<std::size_t>(count);
    const AttentionWeights& w = layer.cross;
    linear_.apply(*w.query, w.queryBias, normed_.data(), count, q_.data());
    const int heads = h.nTextHead;
    const auto d = s / static_cast<std::size_t>(heads);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    const auto frames = static_cast<std::size_t>(h.nAudioCtx);
    scores_.resize(static_cast<std::size_t>(pool_.threads()) * std::max(frames, static_cast<std::size_t>(h.nTextCtx)));
    const std::uint16_t* keys = crossKeys_[layerIndex].data();
    const std::uint16_t* values = crossValues_[layerIndex].data();
    pool_.parallelFor(n * static_cast<std::size_t>(heads), 1, [&](std::size_t begin, std::size_t end, int thread) {
        float* score = scores_.data() + static_cast<std::size_t>(thread) * std::max(frames, static_cast<std::size_t>(h.nTextCtx));
        for (std::size_t item = begin; item < end; ++item) {
            const std::size_t j = item / static_cast<std::size_t>(heads);
            const std::size_t head = item % static_cast<std::size_t>(heads);
            const float* q = q_.data() + j * s + head * d;
            for (std::size_t t = 0; t < frames; ++t) {
                score[t] = kernels::dotHalf(reinterpret_cast<const std::uint8_t*>(keys + t * s + head * d), q, d);
            }
            kernels::softmax(score, frames, scale);
            float* out = attended_.data() + j * s + head * d;
            std::fill(out, out + d, 0.0f);
            for (std::size_t t = 0; t < frames; ++t) {
                kernels::axpyHalf(score[t], values + t * s + head * d, out, d);
            }
        }
    });
    linear_.apply(*w.out, w.outBias, attended_.data(), count, projected_.data());
}

void Decoder::mlp(const MlpWeights& w, int count) {
    const std::size_t width = static_cast<std::size_t>(w.fc1->rows());
    hidden_.resize(static_cast<std::size_t>(count) * width);
    linear_.apply(*w.fc1, w.fc1Bias, normed_.data(), count, hidden_.data());
    kernels::gelu(hidden_.data(), hidden_.size());
    linear_.apply(*w.fc2, w.fc2Bias, hidden_.data(), count, projected_.data());
}

}  // namespace whisper
