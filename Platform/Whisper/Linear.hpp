#pragma once

#include "Platform/Whisper/Model.hpp"
#include "Platform/Compute/ThreadPool.hpp"

#include <initializer_list>
#include <vector>

namespace whisper {

/// y = x * Wᵀ + b for `rows` input rows, with W stored as a Linear weight (output rows of `in`
/// values, any supported type). Many rows go through the packed matrix product; a few rows
/// (the decoder's tokens) read W once, straight from its stored form.
class Linear {
public:
    explicit Linear(compute::ThreadPool& pool) : pool_(pool) {}

    void apply(const Tensor& weight, const Tensor* bias, const float* x, int rows, float* y);

    /// Row-by-row products only (no packing): for up to a few rows.
    void applyDirect(const Tensor& weight, const Tensor* bias, const float* x, int rows, float* y);

    struct Product {
        const Tensor* weight;
        const Tensor* bias;
        float* y;
    };
    /// Several products of the same input (such as query, key and value) in one parallel loop.
    void applyMany(std::initializer_list<Product> products, const float* x, int rows);

private:
    compute::ThreadPool& pool_;
    std::vector<float> rowScratch_;
};

}  // namespace whisper
