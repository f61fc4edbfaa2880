#include "Platform/LanguageModel/Qwen2Model.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/LanguageModel/LanguageModelError.hpp"
#include "Platform/LanguageModel/QuantizedKernels.hpp"
#include "Platform/LanguageModel/SafeTensorsFile.hpp"
#include "Platform/Compute/ThreadPool.hpp"
#include "Platform/LanguageModel/VectorKernels.hpp"

namespace languagemodel {
namespace {
void rmsNorm(const float* x, const std::vector<float>& weight, float eps, float* out) {
    const std::size_t n = weight.size();
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) squares += static_cast<double>(x[i]) * x[i];
    const float scale = static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(n) + eps));
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * scale * weight[i];
}

std::vector<float> normWeight(const std::map<std::string, const SafeTensor*>& tensors, const std::string& name, int size) {
    const auto found = tensors.find(name);
    if (found == tensors.end()) {
        throw LanguageModelError(LanguageModelError::Kind::configurationMismatch, "tensor \"" + name + "\" is missing");
    }
    if (found->second->shape != std::vector<std::int64_t>{size}) {
        throw LanguageModelError(LanguageModelError::Kind::configurationMismatch,
                                 "tensor \"" + name + "\" does not have " + std::to_string(size) + " elements");
    }
    return tensorToFloats(*found->second);
}

}  // namespace

Qwen2Model::~Qwen2Model() = default;

std::unique_ptr<Qwen2Model> Qwen2Model::load(const std::filesystem::path& folder) {
    std::unique_ptr<Qwen2Model> model(new Qwen2Model());
    model->configuration_ = Qwen2Configuration::load(folder / "config.json");
    const auto& c = model->configuration_;

    std::vector<std::filesystem::path> weightFiles;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".safetensors" && entry.is_regular_file(error)) weightFiles.push_back(entry.path());
    }
    if (weightFiles.empty()) throw LanguageModelError(LanguageModelError::Kind::fileNotFound, (folder / "model.safetensors").string());
    std::sort(weightFiles.begin(), weightFiles.end());
    std::map<std::string, const SafeTensor*> tensors;
    for (const auto& path : weightFiles) {
        model->files_.push_back(std::make_unique<SafeTensorsFile>(path));
        for (const auto& [name, tensor] : model->files_.back()->tensors()) {
            if (!tensors.emplace(name, &tensor).second) {
                throw LanguageModelError(LanguageModelError::Kind::invalidFile, "tensor \"" + name + "\" appears in two files");
            }
        }
    }

    auto groupSize = [&](const std::string& module) -> std::optional<int> {
        const auto found = c.quantizationOverrides.find(module);
        if (found != c.quantizationOverrides.end()) {
            if (found->second) return found->second->groupSize;
            return std::nullopt;
        }
        if (c.quantization) return c.quantization->groupSize;
        return std::nullopt;
    };
    auto linear = [&](const std::string& path, int outputs, int inputs, bool bias) {
        return Linear::load(tensors, path, outputs, inputs, groupSize(path), bias);
    };

    const int d = c.hiddenSize, hd = c.headDimension;
    model->embedding_ = linear("model.embed_tokens", c.vocabularySize, d, false);
    model->tiedHead_ = c.tieWordEmbeddings.value_or(tensors.count("lm_head.weight") == 0);
    if (!model->tiedHead_) model->head_ = linear("lm_head", c.vocabularySize, d, false);
    for (int i = 0; i < c.layerCount; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        Layer layer{normWeight(tensors, p + "input_layernorm.weight", d),
                    normWeight(tensors, p + "post_attention_layernorm.weight", d),
                    linear(p + "self_attn.q_proj", c.attentionHeads * hd, d, true),
                    linear(p + "self_attn.k_proj", c.keyValueHeads * hd, d, true),
                    linear(p + "self_attn.v_proj", c.keyValueHeads * hd, d, true),
                    linear(p + "self_attn.o_proj", d, c.attentionHeads * hd, false),
                    linear(p + "mlp.gate_proj", c.intermediateSize, d, false),
                    linear(p + "mlp.up_proj", c.intermediateSize, d, false),
                    linear(p + "mlp.down_proj", d, c.intermediateSize, false)};
        model->layers_.push_back(std::move(layer));
    }
    if (tensors.count("model.layers." + std::to_string(c.layerCount) + ".input_layernorm.weight")) {
        throw LanguageModelError(LanguageModelError::Kind::configurationMismatch,
                                 "the weights hold more layers than num_hidden_layers = " + std::to_string(c.layerCount));
    }
    model->finalNorm_ = normWeight(tensors, "model.norm.weight", d);
    for (int i = 0; i < hd / 2; ++i) {
        model->inverseFrequencies_.push_back(std::pow(c.ropeTheta, -2.0 * i / hd));
    }
    return model;
}

KVCache Qwen2Model::makeCache() const {
    return KVCache(configuration_.layerCount, configuration_.keyValueHeads, configuration_.headDimension);
}

void Qwen2Model::linear(const Linear& layer, const FloatBuffer& x, int count, FloatBuffer& y, compute::ThreadPool& pool,
                        bool prefill, Linear::Scratch& scratch) const {
    y.resize(static_cast<std::size_t>(count) * layer.outputs());
    if (prefill) {
        layer.applyRows(x.data(), count, y.data(), pool, scratch);
        return;
    }
    for (int t = 0; t < count; ++t) {
        layer.apply(x.data() + static_cast<std::size_t>(t) * layer.inputs(), y.data() + static_cast<std::size_t>(t) * layer.outputs(), pool);
    }
}

std::vector<float> Qwen2Model::ropeTable(int count, int start) const {
    const int half = configuration_.headDimension / 2;
    std::vector<float> table(static_cast<std::size_t>(count) * 2 * half);
    for (int t = 0; t < count; ++t) {
        const double position = static_cast<double>(start + t) * configuration_.ropeScale;
        float* cosines = table.data() + static_cast<std::size_t>(t) * 2 * half;
        for (int i = 0; i < half; ++i) {
            const double angle = position * inverseFrequencies_[i];
            cosines[i] = static_cast<float>(std::cos(angle));
            cosines[half + i] = static_cast<float>(std::sin(angle));
        }
    }
    return table;
}

void Qwen2Model::rope(float* vectors, int count, int heads, const std::vector<float>& table, compute::ThreadPool& pool) const {
    const int hd = configuration_.headDimension, half = hd / 2;
    pool.parallelFor(count, 8, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            const float* cosines = table.data() + t * 2 * half;
            const float* sines = cosines + half;
            for (int h = 0; h < heads; ++h) {
                float* x = vectors + (t * heads + h) * hd;
                for (int i = 0; i < half; ++i) {
                    const float x1 = x[i], x2 = x[i + half];
                    x[i] = x1 * cosines[i] - x2 * sines[i];
                    x[i + half] = x1 * sines[i] + x2 * cosines[i];
                }
            }
        }
    });
}

void Qwen2Model::attention(int layerIndex, const FloatBuffer& q, int count, int start, const KVCache& cache,
                           FloatBuffer& out, compute::ThreadPool& pool) const {
    const int heads = configuration_.attentionHeads, hd = configuration_.headDimension;
    const int group = heads / configuration_.keyValueHeads;
    const int rowSize = cache.rowSize();
    const float* keys = cache.keys(layerIndex);
    const float* values = cache.values(layerIndex);
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    out.resize(static_cast<std::size_t>(count) * heads * hd);
    pool.parallelFor(static_cast<std::size_t>(count) * heads, 1, [&](std::size_t begin, std::size_t end) {
        std::vector<float> scores(start + count);
        for (std::size_t item = begin; item < end; ++item) {
            const int t = static_cast<int>(item / heads), h = static_cast<int>(item % heads);
            const int kvHead = h / group;
            const int visible = start + t + 1;  // causal: this position and every earlier one
            VectorKernels::attend(q.data() + item * hd, keys + kvHead * hd, values + kvHead * hd, rowSize, visible, hd, scale,
                                  scores.data(), out.data() + item * hd);
        }
    });
}

std::vector<float> Qwen2Model::forward(const std::vector<std::int32_t>& tokens, KVCache& cache, compute::ThreadPool& pool,
                                       bool prefill) const {
    const auto& c = configuration_;
    const int count = static_cast<int>(tokens.size());
    if (count == 0) throw LanguageModelError(LanguageModelError::Kind::invalidInput, "no tokens to process");
    const int start = cache.length();
    const int d = c.hiddenSize;

    for (const std::int32_t token : tokens) {
        if (token < 0 || token >= c.vocabularySize) {
            throw LanguageModelError(LanguageModelError::Kind::invalidInput,
                                     "token id " + std::to_string(token) + " outside the vocabulary of " +
                                         std::to_string(c.vocabularySize));
        }
    }
    // The working buffers are filled in parallel before anything reads them (see FloatBuffer).
    FloatBuffer h(static_cast<std::size_t>(count) * d);
    pool.parallelFor(count, 8, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) embedding_.row(tokens[t], h.data() + t * d);
    });

    FloatBuffer a(h.size()), q, k, v, attended, projected, gate, up;
    Linear::Scratch scratch;
    const std::vector<float> rotations = ropeTable(count, start);
    auto normalise = [&](const std::vector<float>& weight) {
        pool.parallelFor(count, 8, [&](std::size_t begin, std::size_t end) {
            for (std::size_t t = begin; t < end; ++t) rmsNorm(&h[t * d], weight, c.rmsNormEps, &a[t * d]);
        });
    };
    // Projections that read the same input share one preparation of it and one parallel pass.
    auto project = [&](const std::vector<const Linear*>& layers, const std::vector<FloatBuffer*>& outputs) {
        for (std::size_t i = 0; i < layers.size(); ++i) outputs[i]->resize(static_cast<std::size_t>(count) * layers[i]->outputs());
        std::vector<float*> targets(layers.size());
        if (prefill) {
            for (std::size_t i = 0; i < layers.size(); ++i) targets[i] = outputs[i]->data();
            Linear::applyRowsTogether(layers, a.data(), count, targets, pool, scratch);
            return;
        }
        for (int t = 0; t < count; ++t) {
            for (std::size_t i = 0; i < layers.size(); ++i) targets[i] = outputs[i]->data() + static_cast<std::size_t>(t) * layers[i]->outputs();
            Linear::applyTogether(layers, a.data() + static_cast<std::size_t>(t) * d, targets, pool);
        }
    };
    auto addResidual = [&] {
        pool.parallelFor(h.size(), 16384, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) h[i] += projected[i];
        });
    };
    for (int l = 0; l < c.layerCount; ++l) {
        const Layer& layer = layers_[l];
        normalise(layer.inputNorm);
        project({&layer.query, &layer.key, &layer.value}, {&q, &k, &v});
        rope(q.data(), count, c.attentionHeads, rotations, pool);
        rope(k.data(), count, c.keyValueHeads, rotations, pool);
        const auto [keyRows, valueRows] = cache.extend(l, count);
        pool.parallelFor(k.size(), 4096, [&](std::size_t begin, std::size_t end) {
            std::copy(k.begin() + begin, k.begin() + end, keyRows + begin);
            std::copy(v.begin() + begin, v.begin() + end, valueRows + begin);
        });
        attention(l, q, count, start, cache, attended, pool);
        linear(layer.output, attended, count, projected, pool, prefill, scratch);
        addResidual();

        normalise(layer.postAttentionNorm);
        project({&layer.gate, &layer.up}, {&gate, &up});
        pool.parallelFor(gate.size(), 4096, [&](std::size_t begin, std::size_t end) {
            VectorKernels::siluProduct(gate.data() + begin, up.data() + begin, end - begin);
        });
        linear(layer.down, gate, count, projected, pool, prefill, scratch);
        addResidual();
    }
    cache.commit(count);

    std::vector<float> last(d);
    rmsNorm(&h[static_cast<std::size_t>(count - 1) * d], finalNorm_, c.rmsNormEps, last.data());
    std::vector<float> logits(c.vocabularySize);
    (tiedHead_ ? embedding_ : head_).apply(last.data(), logits.data(), pool);
    return logits;
}

}  // namespace languagemodel
