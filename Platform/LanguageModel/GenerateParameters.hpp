#pragma once

#include <cstdint>
#include <optional>

namespace languagemodel {

/// How one generation runs. The key-value cache and repetition fields are accepted for callers
/// that pass them; this runtime keeps the cache in float, unlimited, and applies no penalty.
struct GenerateParameters {
    int prefillStepSize = 512;
    /// Tokens to generate at most; without a limit generation stops at an end token or when the
    /// model's context (max_position_embeddings) is full.
    std::optional<int> maxTokens;
    std::optional<int> maxKVSize;
    std::optional<int> kvBits;
    int kvGroupSize = 64;
    int quantizedKVStart = 0;
    float temperature = 0.6f;
    float topP = 1.0f;
    std::optional<float> repetitionPenalty;
    int repetitionContextSize = 20;
    /// Seed of the sampler's random numbers; without one every generation draws a fresh seed.
    std::optional<std::uint64_t> seed;
    /// Threads for the matrix work; 0 means one per hardware thread.
    int threadCount = 0;
};

}  // namespace languagemodel
