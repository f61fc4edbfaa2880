#include "Platform/Whisper/Linear.hpp"

#include "Platform/Whisper/Kernels.hpp"

#include <cblas.h>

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
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, static_cast<int>(out), static_cast<int>(in), 1.0f, x,
                static_cast<int>(in), w, static_cast<int>(in), 0.0f, y, static_cast<int>(out));
    if (bias != nullptr) {
        const float* b = bias->f32();
        pool_.parallelFor(static_cast<std::size_t>(rows), [&](std::size_t begin, std::size_t end, int) {
            for (std::size_t r = begin; r < end; ++r) {
                kernels::add(b, y + r * out, out);
            }
        }, 8);
    }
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
