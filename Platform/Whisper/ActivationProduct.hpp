#pragma once

#include <cstdint>

namespace whisper {

/// C (m x n, dense fp32) = A (m x k, BF16, row-major) * B, with B in BF16 stored either as n rows
/// of k values (`bRows`, such as attention keys) or as k rows of n values (such as attention
/// values); fp32 accumulation on the processor's BF16 units through oneDNN.
///
/// For products of two activations (attention scores and weighted values), where nothing can be
/// packed ahead. Runs on the calling thread only: callers split the work over their pool, one
/// product per head and block of queries.
class ActivationProduct {
public:
    static void multiply(std::int64_t m, std::int64_t n, std::int64_t k, const std::uint16_t* a, const std::uint16_t* b,
                         bool bRows, float* c);
};

}  // namespace whisper
