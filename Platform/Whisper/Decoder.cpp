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
    const auto frames = static_cast<std::size_t>(h.nAudioCtx);
    const auto s = static_cast<std::size_t>(h.nTextState);
    const auto heads = static_cast<std::size_t>(h.nTextHead);
    const std::size_t d = s / heads;
    const std::size_t tiles = (frames + kernels::kKeyTile - 1) / kernels::kKeyTile;
    crossKeys_.resize(layers);
    crossValues_.resize(layers);
    projection_.resize(frames * s);
    for (std::size_t l = 0; l < layers; ++l) {
        const AttentionWeights& w = model_.decoderLayers()[l].cross;
        crossKeys_[l].assign(heads * tiles * kernels::kKeyTile * d, 0);
        crossValues_[l].resize(frames * s);
        linear_.apply(*w.key, nullptr, encoderOutput.data(), h.nAudioCtx, projection_.data());
        // Narrowed first, then laid out in tiles.
        narrowed_.resize(frames * s);
        std::uint16_t* narrowed = narrowed_.data();
        pool_.parallelFor(frames * s, 4096, [&](std::size_t begin, std::size_t end, int) {
            compute::convertFloatToHalf(projection_.data() + begin, narrowed + begin, end - begin);
        });
        pool_.parallelFor(heads * tiles, 4, [&](std::size_t begin, std::size_t end, int) {
            for (std::size_t item = begin; item < end; ++item) {
                const std::size_t head = item / tiles;
                const std::size_t tile = item % tiles;
                std::uint16_t* target = crossKeys_[l].data() + item * kernels::kKeyTile * d;
                const std::size_t count = std::min(kernels::kKeyTile, frames - tile * kernels::kKeyTile);
                for (std::size_t f = 0; f < count; ++f) {
                    const std::uint16_t* key = narrowed + (tile * kernels::kKeyTile + f) * s + head * d;
                    for (std::size_t i = 0; i < d; ++i) {
                        target[i * kernels::kKeyTile + f] = key[i];
                    }
                }
            }
        });
        linear_.apply(*w.value, w.valueBias, encoderOutput.data(), h.nAudioCtx, projection_.data());
        pool_.parallelFor(heads * frames, 64, [&](std::size_t begin, std::size_t end, int) {
            for (std::size_t item = begin; item < end; ++item) {
                const std::size_t head = item / frames;
                const std::size_t t = item % frames;
                compute::convertFloatToHalf(projection_.data() + t * s + head * d, crossValues_[l].data() + item * d, d);
            }
        });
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
    if (count <= 0 || cache.length < 0 || cache.length + count > h.nTextCtx) {
        return false;
    }
    for (int row : logitRows) {
        if (row < 0 || row >= count) {
            return false;
        }
    }
    places_.clear();
    for (int j = 0; j < count; ++j) {
        places_.push_back({&cache, cache.length + j});
    }
    if (!run(tokens, logitRows, logits)) {
        return false;
    }
    cache.length += count;
    return true;
}

bool Decoder::step(const int* tokens, const std::vector<KeyValueCache*>& caches, std::vector<float>& logits) {
    const HyperParameters& h = model_.hparams();
    if (caches.empty()) {
        return false;
    }
    places_.clear();
    std::vector<int> rows;
    for (std::size_t r = 0; r < caches.size(); ++r) {
        KeyValueCache* cache = caches[r];
        if (cache == nullptr || cache->length < 0 || cache->length + 1 > h.nTextCtx ||
            std::find(caches.begin(), caches.begin() + static_cast<std::ptrdiff_t>(r), cache) !=
                caches.begin() + static_cast<std::ptrdiff_t>(r)) {
            return false;
        }
        places_.push_back({cache, cache->length});
        rows.push_back(static_cast<int>(r));
    }
    if (!run(tokens, rows, logits)) {
        return false;
    }
    for (KeyValueCache* cache : caches) {
        ++cache->length;
    }
    return true;
}

bool Decoder::run(const int* tokens, const std::vector<int>& logitRows, std::vector<float>& logits) {
    const HyperParameters& h = model_.hparams();
    const auto s = static_cast<std::size_t>(h.nTextState);
    const std::size_t n = places_.size();
    const std::size_t layerCount = model_.decoderLayers().size();
    if (crossKeys_.empty()) {
        return false;
    }
    for (std::size_t j = 0; j < n; ++j) {
        const KeyValueCache& cache = *places_[j].cache;
        if (tokens[j] < 0 || tokens[j] >= h.nVocab || cache.keys.size() != layerCount ||
            cache.values.size() != layerCount) {
            return false;
        }
    }
    const int count = static_cast<int>(n);
    x_.resize(n * s);
    normed_.resize(n * s);
    const Tensor& embedding = model_.tokenEmbedding();
    const float* positions = model_.decoderPositions().f32();
    for (std::size_t j = 0; j < n; ++j) {
        float* row = x_.data() + j * s;
        dequantizeRow(embedding.type, embedding.row(tokens[j]), row, s);
        kernels::add(positions + static_cast<std::size_t>(places_[j].position) * s, row, s);
    }

    const auto& layers = model_.decoderLayers();
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const DecoderLayer& layer = layers[l];
        for (std::size_t j = 0; j < n; ++j) {
            kernels::layerNorm(x_.data() + j * s, normed_.data() + j * s, s, layer.attentionNormWeight->f32(),
                               layer.attentionNormBias->f32());
        }
        selfAttention(layer, l, count);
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

void Decoder::selfAttention(const DecoderLayer& layer, std::size_t layerIndex, int count) {
    const HyperParameters& h = model_.hparams();
    const auto s = static_cast<std::size_t>(h.nTextState);
    const std::size_t n = static_cast<std::size_t>(count);
    const AttentionWeights& w = layer.attention;
    q_.resize(n * s);
    k_.resize(n * s);
    v_.resize(n * s);
    attended_.resize(n * s);
    projected_.resize(n * s);
    linear_.applyMany({{w.query, w.queryBias, q_.data()}, {w.key, nullptr, k_.data()}, {w.value, w.valueBias, v_.data()}},
                      normed_.data(), count);
    // Every row's key and value into its cache first: a prompt's rows see each other's.
    for (std::size_t j = 0; j < n; ++j) {
        const auto at = static_cast<std::size_t>(places_[j].position) * s;
        std::copy_n(k_.data() + j * s, s, places_[j].cache->keys[layerIndex].data() + at);
        std::copy_n(v_.data() + j * s, s, places_[j].cache->values[layerIndex].data() + at);
    }

    const int heads = h.nTextHead;
    const auto d = s / static_cast<std::size_t>(heads);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    const auto ctx = static_cast<std::size_t>(h.nTextCtx);
    scores_.resize(static_cast<std::size_t>(pool_.threads()) * ctx);
    pool_.parallelFor(n * static_cast<std::size_t>(heads), 1, [&](std::size_t begin, std::size_t end, int thread) {
        float* score = scores_.data() + static_cast<std::size_t>(thread) * ctx;
        for (std::size_t item = begin; item < end; ++item) {
            const std::size_t j = item / static_cast<std::size_t>(heads);
            const std::size_t head = item % static_cast<std::size_t>(heads);
            const std::size_t visible = static_cast<std::size_t>(places_[j].position) + 1;  // causal
            const float* allKeys = places_[j].cache->keys[layerIndex].data();
            const float* allValues = places_[j].cache->values[layerIndex].data();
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
    const auto heads = static_cast<std::size_t>(h.nTextHead);
    const auto d = s / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    const auto frames = static_cast<std::size_t>(h.nAudioCtx);
    const std::size_t tiles = (frames + kernels::kKeyTile - 1) / kernels::kKeyTile;
    const std::size_t stride = std::max(tiles * kernels::kKeyTile, static_cast<std::size_t>(h.nTextCtx));
    scores_.resize(static_cast<std::size_t>(pool_.threads()) * stride);
    const std::uint16_t* keys = crossKeys_[layerIndex].data();
    const std::uint16_t* values = crossValues_[layerIndex].data();
    pool_.parallelFor(n * heads, 1, [&](std::size_t begin, std::size_t end, int thread) {
        float* score = scores_.data() + static_cast<std::size_t>(thread) * stride;
        for (std::size_t item = begin; item < end; ++item) {
            const std::size_t j = item / heads;
            const std::size_t head = item % heads;
            kernels::tiledScoresHalf(q_.data() + j * s + head * d, keys + head * tiles * kernels::kKeyTile * d, tiles, d,
                                     score);
            kernels::softmax(score, frames, scale);
            kernels::weightedSumHalf(score, values + head * frames * d, frames, d, attended_.data() + j * s + head * d);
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
