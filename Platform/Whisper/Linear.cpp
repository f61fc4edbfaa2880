#include "Platform/Whisper/Linear.hpp"

#include "Platform/Whisper/Kernels.hpp"

#include "Platform/Whisper/Gemm.hpp"

#include <algorithm>

namespace whisper {

namespace {
// From this many input rows on, the packed matrix product beats reading W once per row.
constexpr int kGemmRows = 16;
}

void Linear::apply(const Tensor& weight, const Tensor* bias, const float* x, int rows, float* y) {
    if (rows < kGemmRows) {
        applyDirect(weight, bias, x, rows, y);
        return;
    }
    Gemm::B b;
    b.tensor = &weight;
    const int in = static_cast<int>(weight.cols());
    const int out = static_cast<int>(weight.rows());
    Gemm::parallel(pool_, rows, out, in, x, in, b, 1.0f, bias != nullptr ? bias->f32() : nullptr, y, out);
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
            if (n == 1 && weight.type == GgmlType::F16) {
                y[o] = kernels::dotHalf(source, x, in) + add;
                continue;
            }
            if (n == 1 && weight.type == GgmlType::Q8_0) {
                y[o] = kernels::dotQ8_0(source, x, in) + add;
                continue;
            }
            if (n == 1 && weight.type == GgmlType::Q5_0) {
                y[o] = kernels::dotQ5_0(source, x, in) + add;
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
