#pragma once

#include "Platform/Whisper/Model.hpp"
#include "Platform/Whisper/ThreadPool.hpp"

#include <vector>

namespace whisper {

/// y = x * Wᵀ + b for `rows` input rows, with W stored as a Linear weight (output rows of `in`
/// values, any supported type). Many rows go through a float copy of W and SGEMM; a few rows
/// (the decoder's tokens) read W once, straight from its stored form.
class Linear {
public:
    explicit Linear(ThreadPool& pool) : pool_(pool) {}

    void apply(const Tensor& weight, const Tensor* bias, const float* x, int rows, float* y);

    /// Row-by-row products only (no SGEMM): for up to a few rows.
    void applyDirect(const Tensor& weight, const Tensor* bias, const float* x, int rows, float* y);

    /// y (rows x out, row stride ldy) = x (rows x in, row stride ldx) * w (out x in)ᵀ + bias, as
    /// tiles of single-threaded SGEMM spread over the pool. OpenBLAS must run single-threaded
    /// meanwhile (its own threads would compete with the pool's).
    static void gemm(ThreadPool& pool, const float* x, int ldx, int rows, int in, const float* w, int out,
                     const float* bias, float* y, int ldy);

private:
    ThreadPool& pool_;
    std::vector<float> weights_;
    std::vector<float> rowScratch_;
};

}  // namespace whisper
