#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "Platform/LanguageModel/KVCache.hpp"
#include "Platform/LanguageModel/Linear.hpp"
#include "Platform/LanguageModel/Qwen2Configuration.hpp"

namespace compute {
class ThreadPool;
}

namespace languagemodel {

class SafeTensorsFile;

/// The Qwen2 decoder: quantised (or dense) weights read from a model folder's safetensors files,
/// and the forward pass in float.
class Qwen2Model {
public:
    /// Loads config.json and every *.safetensors file of `folder`. Throws LanguageModelError.
    static std::unique_ptr<Qwen2Model> load(const std::filesystem::path& folder);
    ~Qwen2Model();

    const Qwen2Configuration& configuration() const { return configuration_; }
    KVCache makeCache() const;

    /// Runs `tokens` at the cache's next positions, appends their keys and values, and returns the
    /// logits of the last one. `prefill` (a prompt) takes all rows through each product at once,
    /// each block of weights unpacked once for every token; without it each row is multiplied on
    /// its own (meant for one token at a time). Both multiply with 8-bit activations where the
    /// fast path applies.
    std::vector<float> forward(const std::vector<std::int32_t>& tokens, KVCache& cache, compute::ThreadPool& pool,
                               bool prefill) const;

private:
    struct Layer {
        std::vector<float> inputNorm;
        std::vector<float> postAttentionNorm;
        Linear query, key, value, output, gate, up, down;
    };
    Qwen2Model() = default;

    void linear(const Linear& layer, const FloatBuffer& x, int count, FloatBuffer& y, compute::ThreadPool& pool, bool prefill,
                Linear::Scratch& scratch) const;
    void attention(int layerIndex, const FloatBuffer& q, int count, int start, const KVCache& cache, FloatBuffer& out,
                   compute::ThreadPool& pool) const;
    /// Cosines then sines of every rotation angle for positions [start, start + count).
    std::vector<float> ropeTable(int count, int start) const;
    void rope(float* vectors, int count, int heads, const std::vector<float>& table, compute::ThreadPool& pool) const;

    Qwen2Configuration configuration_;
    std::vector<std::unique_ptr<SafeTensorsFile>> files_;
    Linear embedding_;
    Linear head_;
    bool tiedHead_ = true;
    std::vector<Layer> layers_;
    std::vector<float> finalNorm_;
    std::vector<double> inverseFrequencies_;
};

}  // namespace languagemodel
