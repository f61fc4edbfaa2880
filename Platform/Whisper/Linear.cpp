#include "Platform/Whisper/Linear.hpp"

#include "Platform/Whisper/Kernels.hpp"

#include <cblas.h>

#include <algorithm>

namespace whisper {

namespace {
// From this many input rows on, converting W to float once and using SGEMM beats reading it per row.
constexpr int kGemmRows = 16;
}

void Linear::apply(const Tensor& weight, const Tensor* bias, const float* x, int rows, float* y) {
    if (rows < kGemmRows) {
        applyDirect(weight, bias, x, rows, y);
        return;
    }
    const auto in = static_cast<std::size_t>(weight.cols());
    const auto out = static_cast<std::size_t>(weight.rows());
    const float* w = nullptr;
    if (weight.type == GgmlType::F32) {
        w = weight.f32();
    } else {
        weights_.resize(in * out);
        float* dst = weights_.data();
        pool_.parallelFor(out, [&](std::size_t begin, std::size_t end, int) {
            for (std::size_t o = begin; o < end; ++o) {
                dequantizeRow(weight.type, weight.row(static_cast<std::int64_t>(o)), dst + o * in, in);
            }
        }, 16);
        w = weights_.data();
    }
    gemm(pool_, x, static_cast<int>(in), rows, static_cast<int>(in), w, static_cast<int>(out),
         bias != nullptr ? bias->f32() : nullptr, y, static_cast<int>(out));
}

void Linear::gemm(ThreadPool& pool, const float* x, int ldx, int rows, int in, const float* w, int out,
                  const float* bias, float* y, int ldy) {
    // Tiles of about 500 x 256: large enough that packing the operands costs little next to the
    // arithmetic, and numerous enough (15 for a 1500 x 1280 product) to share among threads.
    const int rowBlocks = std::max(1, (rows + 511) / 512);
    const int tileRows = (rows + rowBlocks - 1) / rowBlocks;
    const int tileCols = 256;
    const int colBlocks = (out + tileCols - 1) / tileCols;
    pool.parallelFor(static_cast<std::size_t>(rowBlocks) * static_cast<std::size_t>(colBlocks),
                     [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t tile = begin; tile < end; ++tile) {
            const int r0 = static_cast<int>(tile % static_cast<std::size_t>(rowBlocks)) * tileRows;
            const int c0 = static_cast<int>(tile / static_cast<std::size_t>(rowBlocks)) * tileCols;
            const int m = std::min(tileRows, rows - r0);
            const int n = std::min(tileCols, out - c0);
            if (m <= 0 || n <= 0) {
                continue;
            }
            float* target = y + static_cast<std::size_t>(r0) * static_cast<std::size_t>(ldy) + static_cast<std::size_t>(c0);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, in, 1.0f,
                        x + static_cast<std::size_t>(r0) * static_cast<std::size_t>(ldx), ldx,
                        w + static_cast<std::size_t>(c0) * static_cast<std::size_t>(in), in, 0.0f, target, ldy);
            if (bias != nullptr) {
                for (int r = 0; r < m; ++r) {
                    kernels::add(bias + c0, target + static_cast<std::size_t>(r) * static_cast<std::size_t>(ldy),
                                 static_cast<std::size_t>(n));
                }
            }
        }
    });
}

void Linear::applyDirect(const Tensor& weight, const Tensor* bias, const float* x, int rows, float* y) {
    const auto in = static_cast<std::size_t>(weight.cols());
    const auto out = static_cast<std::size_t>(weight.rows());
    const auto n = static_cast<std::size_t>(rows);
    rowScratch_.resize(in * static_cast<std::size_t>(pool_.threads()));
    const float* b = bias != nullptr ? bias->f32() : nullptr;
    pool_.parallelFor(out, [&](std::size_t begin, std::size_t end, int thread) {
        float* row = rowScratch_.data() + in * static_cast<std::size_t>(thread);
        for (std::size_t o = begin; o < end; ++o) {
            const std::uint8_t* source = weight.row(static_cast<std::int64_t>(o));
            const float add = b != nullptr ? b[o] : 0.0f;
            if (weight.type == GgmlType::F16 && n == 1) {
                y[o] = kernels::dotHalf(source, x, in) + add;
                continue;
            }
            const float* w = reinterpret_cast<const float*>(source);
            if (weight.type != GgmlType::F32) {
                dequantizeRow(weight.type, source, row, in);
                w = row;
            }
            for (std::size_t r = 0; r < n; ++r) {
                y[r * out + o] = kernels::dot(w, x + r * in, in) + add;
            }
        }
    }, 64);
}

}  // namespace whisper
