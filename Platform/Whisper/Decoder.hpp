#pragma once

#include "Platform/Whisper/Linear.hpp"
#include "Platform/Whisper/Model.hpp"
#include "Platform/Compute/ThreadPool.hpp"

#include <vector>

namespace whisper {

/// Self-attention keys and values of one decoding, per decoder layer, n_text_ctx x state each.
struct KeyValueCache {
    int length = 0;
    std::vector<std::vector<float>> keys;
    std::vector<std::vector<float>> values;
};

/// The text decoder: token and position embeddings, causal self-attention over a key-value cache,
/// cross-attention over the encoder output, and logits through the tied token embedding.
class Decoder {
public:
    Decoder(const Model& model, compute::ThreadPool& pool);

    /// Projects one window's encoder output (1500 x state) to every layer's cross keys and values.
    void setEncoderOutput(const std::vector<float>& encoderOutput);

    KeyValueCache emptyCache() const;

    /// Decodes `count` tokens at positions cache.length ... and appends them to the cache. Fills
    /// `logits` with n_vocab values for each entry of `logitRows` (indices into the tokens), in order.
    /// Returns false when the tokens would not fit into n_text_ctx positions.
    bool forward(const int* tokens, int count, KeyValueCache& cache, const std::vector<int>& logitRows,
                 std::vector<float>& logits);

private:
    void selfAttention(const DecoderLayer& layer, std::size_t layerIndex, int count, KeyValueCache& cache);
    void crossAttention(const DecoderLayer& layer, std::size_t layerIndex, int count);
    void mlp(const MlpWeights& w, int count);

    const Model& model_;
    compute::ThreadPool& pool_;
    Linear linear_;
    // Cross keys and values in binary16: they are read in full for every token.
    std::vector<std::vector<std::uint16_t>> crossKeys_;
    std::vector<std::vector<std::uint16_t>> crossValues_;
    std::vector<float> projection_;
    std::vector<float> x_, normed_, q_, k_, v_, attended_, projected_, hidden_, scores_, selected_;
};

}  // namespace whisper
