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

    /// One step of several decodings at once: tokens[r] extends the decoding of caches[r] (each
    /// its own cache, at its own length). The products read each weight once for all rows; every
    /// row's logits (n_vocab values each, in order) are the ones forward() gives for that row
    /// alone, to the bit. Returns false, changing nothing, when a cache is full or given twice.
    bool step(const int* tokens, const std::vector<KeyValueCache*>& caches, std::vector<float>& logits);

private:
    // Where the decoder's input row r goes: the cache it extends and its position there.
    struct Place {
        KeyValueCache* cache = nullptr;
        int position = 0;
    };
    bool run(const int* tokens, const std::vector<int>& logitRows, std::vector<float>& logits);
    void selfAttention(const DecoderLayer& layer, std::size_t layerIndex, int count);
    void crossAttention(const DecoderLayer& layer, std::size_t layerIndex, int count);
    void mlp(const MlpWeights& w, int count);

    const Model& model_;
    compute::ThreadPool& pool_;
    Linear linear_;
    // Cross keys and values in binary16: they are read in full for every token. Per layer and
    // head, the keys in tiles of kernels::kKeyTile frames (kernels::tiledScoresHalf; the frames
    // past the end are zeros) and the values as frames of head-size rows, so that each head's
    // part is one contiguous run.
    std::vector<std::vector<std::uint16_t>> crossKeys_;
    std::vector<std::vector<std::uint16_t>> crossValues_;
    std::vector<float> projection_;
    std::vector<std::uint16_t> narrowed_;
    std::vector<Place> places_;
    std::vector<float> x_, normed_, q_, k_, v_, attended_, projected_, hidden_, scores_, selected_;
};

}  // namespace whisper
