#include "Platform/Whisper/Linear.hpp"

#include "Platform/Whisper/Kernels.hpp"

#include "Platform/Whisper/Gemm.hpp"

#include <algorithm>

namespace whisper {

namespace {
// From this many input rows on, the packed matrix product beats reading W once per row.
constexpr int kGemmRows = 16;

// Whether a product of `rows` rows reads W straight from its stored form: a few rows do, where
// that form is still there (the decoder's weights keep it beside their prepared form, for their
// one-token steps).
bool direct(const Tensor& weight, int rows) {
    const bool prepared = !weight.prepared.empty() || !weight.int8.empty();
    return rows < kGemmRows && (!prepared || weight.bytes != nullptr);
}

}  // namespace

void Linear::apply(const Tensor& weight, const Tensor* bias, const float* x, int rows, float* y) {
    if (direct(weight, rows)) {
        applyDirect(weight, bias, x, rows, y);
        return;
    }
    if (!weight.int8.empty()) {
        weight.int8.multiply(pool_, rows, x, y);
        if (bias != nullptr) {
            const auto out = static_cast<std::size_t>(weight.rows());
            pool_.parallelFor(rows, 16, [&](std::size_t begin, std::size_t end) {
                for (std::size_t r = begin; r < end; ++r) kernels::add(bias->f32(), y + r * out, out);
            });
        }
        return;
    }
    if (!weight.prepared.empty()) {
        // Converted once at load: the half floats it came from are no longer resident.
        // The bias goes in with each finished block, in parallel, rather than copied first.
        const std::int64_t out = weight.rows();
        const std::int64_t in = weight.cols();
        weight.prepared.multiply(pool_, false, rows, 1.0f, x, in, bias != nullptr ? bias->f32() : nullptr, y, out);
        return;
    }
    Gemm::B b;
    b.tensor = &weight;
    const int in = static_cast<int>(weight.cols());
    const int out = static_cast<int>(weight.rows());
    Gemm::parallel(pool_, rows, out, in, x, in, b, 1.0f, bias != nullptr ? bias->f32() : nullptr, y, out);
}

namespace {

// Output o of y = x * Wᵀ + b for n input rows, reading row o of W once.
void productRow(const Tensor& weight, const float* bias, std::size_t o, const float* x, std::size_t n, float* y,
                std::size_t out, float* scratch) {
    const auto in = static_cast<std::size_t>(weight.cols());
    const std::uint8_t* source = weight.row(static_cast<std::int64_t>(o));
    const float add = bias != nullptr ? bias[o] : 0.0f;
    // Every input row gets the value it would get alone (a batch of decoders gives each the
    // logits of its own run): each row through the dot product of one row alone.
    switch (weight.type) {
        case GgmlType::F16: {
            constexpr std::size_t kRows = 8;
            float sums[kRows];
            for (std::size_t r0 = 0; r0 < n; r0 += kRows) {
                const std::size_t count = std::min(kRows, n - r0);
                kernels::dotHalfRows(source, x + r0 * in, in, count, in, sums);
                for (std::size_t r = 0; r < count; ++r) y[(r0 + r) * out + o] = sums[r] + add;
            }
            return;
        }
        case GgmlType::Q8_0:
            for (std::size_t r = 0; r < n; ++r) y[r * out + o] = kernels::dotQ8_0(source, x + r * in, in) + add;
            return;
        case GgmlType::Q5_0:
            for (std::size_t r = 0; r < n; ++r) y[r * out + o] = kernels::dotQ5_0(source, x + r * in, in) + add;
            return;
        default: break;
    }
    const float* w = reinterpret_cast<const float*>(source);
    if (weight.type != GgmlType::F32) {
        dequantizeRow(weight.type, source, scratch, in);
        w = scratch;
    }
    for (std::size_t r = 0; r < n; ++r) {
        y[r * out + o] = kernels::dot(w, x + r * in, in) + add;
    }
}

}  // namespace

void Linear::applyDirect(const Tensor& weight, const Tensor* bias, const float* x, int rows, float* y) {
    applyMany({Product{&weight, bias, y}}, x, rows);
}

void Linear::applyMany(std::initializer_list<Product> products, const float* x, int rows) {
    if (!std::all_of(products.begin(), products.end(), [rows](const Product& p) { return direct(*p.weight, rows); })) {
        for (const Product& p : products) {
            apply(*p.weight, p.bias, x, rows, p.y);
        }
        return;
    }
    // All products share the input: one parallel loop over their outputs, end to end.
    std::size_t total = 0;
    std::size_t widest = 0;
    for (const Product& p : products) {
        total += static_cast<std::size_t>(p.weight->rows());
        widest = std::max(widest, static_cast<std::size_t>(p.weight->cols()));
    }
    rowScratch_.resize(widest * static_cast<std::size_t>(pool_.threads()));
    const auto n = static_cast<std::size_t>(rows);
    pool_.parallelFor(total, 64, [&](std::size_t begin, std::size_t end, int thread) {
        float* scratch = rowScratch_.data() + widest * static_cast<std::size_t>(thread);
        std::size_t first = 0;
        for (const Product& p : products) {
            const auto out = static_cast<std::size_t>(p.weight->rows());
            const std::size_t from = std::max(begin, first);
            const std::size_t to = std::min(end, first + out);
            const float* b = p.bias != nullptr ? p.bias->f32() : nullptr;
            for (std::size_t i = from; i < to; ++i) {
                productRow(*p.weight, b, i - first, x, n, p.y, out, scratch);
            }
            first += out;
        }
    });
}

}  // namespace whisper
