#include "Platform/CoreML/Mil/CopyPlan.hpp"

#include "Platform/Compute/ThreadPool.hpp"
#include "Platform/CoreML/Mil/Operation.hpp"

#include <algorithm>
#include <cstring>

namespace coreml::mil {

Tensor CopyPlan::probe(DType dtype, const Shape& shape, std::uint32_t base) {
    Tensor t = Tensor::make(dtype, shape);
    std::uint32_t* v = t.raw();
    const std::int64_t n = t.count();
    for (std::int64_t k = 0; k < n; ++k) v[k] = base + static_cast<std::uint32_t>(k);
    return t;
}

std::optional<CopyPlan> CopyPlan::fromProbes(const Shape& input, const Tensor& first, const Tensor& second) {
    const std::int64_t inputCount = elementCount(input);
    if (inputCount > kMostElements || first.shape != second.shape || first.shape.empty() || !first.buffer ||
        !second.buffer) {
        return std::nullopt;
    }
    CopyPlan plan;
    plan.input_ = input;
    plan.output_ = first.shape;
    const std::int64_t total = first.count();
    const std::int64_t n = first.shape.back();
    if (n <= 0 || total == 0) return std::nullopt;
    plan.rowLength_ = n;
    const std::uint32_t* a = first.raw();
    const std::uint32_t* b = second.raw();
    const std::int64_t rows = total / n;
    plan.rowStarts_.reserve(static_cast<std::size_t>(rows + 1));
    for (std::int64_t row = 0; row < rows; ++row) {
        plan.rowStarts_.push_back(static_cast<std::int64_t>(plan.runs_.size()));
        const std::size_t rowFirstRun = plan.runs_.size();
        for (std::int64_t j = 0; j < n; ++j) {
            const std::uint32_t va = a[row * n + j], vb = b[row * n + j];
            const std::int64_t fromA = static_cast<std::int64_t>(va) - kFirstBase;
            const std::int64_t fromB = static_cast<std::int64_t>(vb) - kSecondBase;
            std::int64_t from = -1;
            if (fromA == fromB && fromA >= 0 && fromA < inputCount) {
                from = fromA;
            } else if (va != vb) {
                return std::nullopt;  // an element that depends on the values: not a plain rearrangement
            } else if ((fromA >= 0 && fromA < inputCount) || (fromB >= 0 && fromB < inputCount)) {
                return std::nullopt;  // a fill that looks like a number: ambiguous
            }
            if (plan.runs_.size() > rowFirstRun) {
                Run& r = plan.runs_.back();
                if (from < 0 ? (r.from < 0 && r.fill == va) : (r.from >= 0 && from == r.from + r.length)) {
                    ++r.length;
                    continue;
                }
            }
            plan.runs_.push_back({j, 1, from, va});
        }
        if (static_cast<std::int64_t>(plan.runs_.size() - rowFirstRun) * 4 > n) return std::nullopt;
    }
    plan.rowStarts_.push_back(static_cast<std::int64_t>(plan.runs_.size()));
    return plan;
}

Tensor CopyPlan::apply(const Tensor& x, DType dtype) const {
    if (x.shape != input_ || !x.buffer) {
        throw OpFailure("a rearrangement planned for " + shapeText(input_) + " given " + shapeText(x.shape));
    }
    Tensor out = Tensor::make(dtype, output_);
    const std::uint32_t* src = x.raw();
    std::uint32_t* dst = out.raw();
    const std::int64_t rows = static_cast<std::int64_t>(rowStarts_.size()) - 1;
    compute::parallelFor(rows, std::max<std::int64_t>(1, 16384 / rowLength_), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            std::uint32_t* o = dst + row * rowLength_;
            for (std::int64_t k = rowStarts_[static_cast<std::size_t>(row)]; k < rowStarts_[static_cast<std::size_t>(row + 1)]; ++k) {
                const Run& r = runs_[static_cast<std::size_t>(k)];
                if (r.from >= 0) {
                    std::memcpy(o + r.at, src + r.from, static_cast<std::size_t>(r.length) * sizeof(std::uint32_t));
                } else {
                    std::fill(o + r.at, o + r.at + r.length, r.fill);
                }
            }
        }
    });
    return out;
}

std::optional<std::vector<std::int64_t>> CopyPlan::rowSources() const {
    std::vector<std::int64_t> sources;
    const std::size_t rows = rowStarts_.empty() ? 0 : rowStarts_.size() - 1;
    sources.reserve(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        if (rowStarts_[row + 1] != rowStarts_[row] + 1) return std::nullopt;
        const Run& r = runs_[static_cast<std::size_t>(rowStarts_[row])];
        if (r.from < 0 || r.at != 0 || r.length != rowLength_) return std::nullopt;
        sources.push_back(r.from);
    }
    return sources;
}

void CopyPlan::addTo(const Tensor& x, Tensor& sum) const {
    if (x.shape != input_ || !x.buffer || !x.isFloat() || sum.shape != output_ || !sum.isFloat()) {
        throw OpFailure("a rearrangement planned for " + shapeText(input_) + " given " + shapeText(x.shape));
    }
    const float* src = x.f();
    float* dst = sum.f();
    const std::int64_t rows = static_cast<std::int64_t>(rowStarts_.size()) - 1;
    compute::parallelFor(rows, std::max<std::int64_t>(1, 16384 / rowLength_), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            float* o = dst + row * rowLength_;
            for (std::int64_t k = rowStarts_[static_cast<std::size_t>(row)]; k < rowStarts_[static_cast<std::size_t>(row + 1)]; ++k) {
                const Run& r = runs_[static_cast<std::size_t>(k)];
                float* to = o + r.at;
                if (r.from >= 0) {
                    const float* from = src + r.from;
#pragma GCC ivdep
                    for (std::int64_t j = 0; j < r.length; ++j) to[j] += from[j];
                } else {
                    float fill;
                    std::memcpy(&fill, &r.fill, sizeof fill);
                    for (std::int64_t j = 0; j < r.length; ++j) to[j] += fill;
                }
            }
        }
    });
}

}  // namespace coreml::mil
