// Reductions along axes, arg-max/min, softmax, cumulative sums, top-k and sorting.

#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include "Platform/Compute/RowKernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace coreml::mil {

namespace {

enum class Reduce { mean, sum, max, min, prod, sumSquare, l1, l2, logSum, logSumExp };

/// Moves the reduced axes to the end (when they are not one contiguous run) and returns the
/// tensor with outer/size/inner around them.
struct Prepared {
    Tensor data;
    std::int64_t outer = 1, size = 1, inner = 1;
    Shape outShape;
};

Prepared prepare(const Tensor& x, const std::vector<std::int64_t>& axesIn, bool keepDims) {
    const std::int64_t rank = x.rank();
    std::vector<std::int64_t> axes;
    if (axesIn.empty()) {
        axes.resize(static_cast<std::size_t>(rank));
        std::iota(axes.begin(), axes.end(), 0);
    } else {
        axes = normaliseAxes(axesIn, rank);
    }
    Prepared p;
    for (std::int64_t d = 0; d < rank; ++d) {
        const bool reduced = std::find(axes.begin(), axes.end(), d) != axes.end();
        if (!reduced) {
            p.outShape.push_back(x.shape[static_cast<std::size_t>(d)]);
        } else if (keepDims) {
            p.outShape.push_back(1);
        }
    }
    const bool contiguous = axes.empty() || axes.back() - axes.front() + 1 == static_cast<std::int64_t>(axes.size());
    if (contiguous) {
        p.data = x;
        for (std::int64_t d = 0; d < rank; ++d) {
            const std::int64_t e = x.shape[static_cast<std::size_t>(d)];
            if (!axes.empty() && d < axes.front()) {
                p.outer *= e;
            } else if (!axes.empty() && d <= axes.back()) {
                p.size *= e;
            } else {
                p.inner *= e;
            }
        }
        return p;
    }
    std::vector<std::int64_t> perm;
    for (std::int64_t d = 0; d < rank; ++d) {
        if (std::find(axes.begin(), axes.end(), d) == axes.end()) {
            perm.push_back(d);
            p.outer *= x.shape[static_cast<std::size_t>(d)];
        }
    }
    for (std::int64_t a : axes) {
        perm.push_back(a);
        p.size *= x.shape[static_cast<std::size_t>(a)];
    }
    p.data = permute(x, perm);
    return p;
}

Tensor reduce(Reduce kind, const Tensor& x0, const std::vector<std::int64_t>& axes, bool keepDims) {
    const bool integer = !x0.isFloat() && (kind == Reduce::sum || kind == Reduce::max || kind == Reduce::min ||
                                           kind == Reduce::prod);
    const Tensor x = integer ? x0 : asFloat(x0);
    Prepared p = prepare(x, axes, keepDims);
    Tensor out = Tensor::make(x.dtype, p.outShape);
    const std::int64_t size = p.size;
    const std::int64_t inner = p.inner;
    parallelFor(p.outer * inner, std::max<std::int64_t>(1, 8192 / std::max<std::int64_t>(size, 1)), [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t o = b; o < e; ++o) {
            const std::int64_t base = (o / inner) * size * inner + (o % inner);
            if (integer) {
                const std::int32_t* s = p.data.i() + base;
                std::int64_t acc = kind == Reduce::prod ? 1 : kind == Reduce::max ? std::numeric_limits<std::int32_t>::min()
                                                          : kind == Reduce::min ? std::numeric_limits<std::int32_t>::max() : 0;
                for (std::int64_t k = 0; k < size; ++k) {
                    const std::int64_t v = s[k * inner];
                    acc = kind == Reduce::sum ? acc + v : kind == Reduce::prod ? acc * v
                        : kind == Reduce::max ? std::max(acc, v) : std::min(acc, v);
                }
                out.i()[o] = static_cast<std::int32_t>(acc);
                continue;
            }
            const float* s = p.data.f() + base;
            double acc = 0.0;
            switch (kind) {
                case Reduce::max: {
                    float m = -std::numeric_limits<float>::infinity();
                    for (std::int64_t k = 0; k < size; ++k) m = std::max(m, s[k * inner]);
                    acc = m;
                    break;
                }
                case Reduce::min: {
                    float m = std::numeric_limits<float>::infinity();
                    for (std::int64_t k = 0; k < size; ++k) m = std::min(m, s[k * inner]);
                    acc = m;
                    break;
                }
                case Reduce::prod:
                    acc = 1.0;
                    for (std::int64_t k = 0; k < size; ++k) acc *= s[k * inner];
                    break;
                case Reduce::logSumExp:
                    acc = compute::rows::logSumExp(s, size, inner);
                    break;
                default:
                    for (std::int64_t k = 0; k < size; ++k) {
                        const double v = s[k * inner];
                        acc += kind == Reduce::sumSquare || kind == Reduce::l2 ? v * v : kind == Reduce::l1 ? std::fabs(v) : v;
                    }
                    if (kind == Reduce::mean) acc /= static_cast<double>(std::max<std::int64_t>(size, 1));
                    if (kind == Reduce::l2) acc = std::sqrt(acc);
                    if (kind == Reduce::logSum) acc = std::log(acc);
            }
            out.f()[o] = static_cast<float>(acc);
        }
    });
    return out;
}

OpFactory reduceOp(Reduce kind) {
    return [kind](OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef out = b.output(0);
        const std::vector<std::int64_t> axes = b.intsParam("axes", std::vector<std::int64_t>{});
        const bool keep = b.boolParam("keep_dims", false);
        return makeOp([=](ExecutionContext& c) { c.set(out, reduce(kind, c.get(x), axes, keep)); });
    };
}

OpFactory argOp(bool isMax) {
    return [isMax](OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef out = b.output(0);
        const std::int64_t axis = b.intParam("axis", -1);
        const bool keep = b.boolParam("keep_dims", false);
        return makeOp([=](ExecutionContext& c) {
            const Tensor in = asFloat(c.get(x));
            const std::int64_t a = normaliseAxis(axis, in.rank());
            const AxisSplit s = splitAt(in.shape, a);
            Shape shape = in.shape;
            if (keep) {
                shape[static_cast<std::size_t>(a)] = 1;
            } else {
                shape.erase(shape.begin() + a);
            }
            Tensor o = Tensor::make(DType::int32, shape);
            for (std::int64_t outer = 0; outer < s.outer; ++outer) {
                for (std::int64_t in2 = 0; in2 < s.inner; ++in2) {
                    const float* p = in.f() + outer * s.size * s.inner + in2;
                    std::int64_t best = 0;
                    for (std::int64_t k = 1; k < s.size; ++k) {
                        const float v = p[k * s.inner];
                        const float w = p[best * s.inner];
                        if (isMax ? (v > w || (std::isnan(v) && !std::isnan(w))) : (v < w || (std::isnan(v) && !std::isnan(w)))) {
                            best = k;
                        }
                    }
                    o.i()[outer * s.inner + in2] = static_cast<std::int32_t>(best);
                }
            }
            c.set(out, std::move(o));
        });
    };
}

}  // namespace

void softmaxInPlace(float* data, std::int64_t outer, std::int64_t size, std::int64_t inner, float scale) {
    alongMiddleAxis(
        outer, size, inner, [&](std::int64_t at) { compute::rows::softmax(data + at, size, scale); },
        [&](std::int64_t at, std::int64_t columns) { compute::rows::softmaxColumns(data + at, size, inner, columns, scale); });
}

std::unique_ptr<Operation> makeSoftmax(ValueRef x, ValueRef out, std::int64_t axis, float scale) {
    return makeOp([=](ExecutionContext& c) {
        const Tensor& v = c.get(x);
        Tensor o = v.isFloat() ? c.writable(x) : v.castTo(DType::fp32);
        const AxisSplit s = splitAt(o.shape, normaliseAxis(axis, o.rank()));
        softmaxInPlace(o.f(), s.outer, s.size, s.inner, scale);
        c.set(out, std::move(o));
    });
}

namespace {

// The operations of this family, one named factory each.
struct ReductionOps {
    static std::unique_ptr<Operation> softmaxOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef out = b.output(0);
        const std::int64_t axis = b.intParam("axis", -1);
        b.noteSoftmax(x, axis);
        return makeSoftmax(x, out, axis, 1.0f);
    }

    static std::unique_ptr<Operation> cumsumOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef out = b.output(0);
        const std::int64_t axis = b.intParam("axis", 0);
        const bool exclusive = b.boolParam("exclusive", false);
        const bool reverse = b.boolParam("reverse", false);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& in = c.get(x);
            const AxisSplit s = splitAt(in.shape, normaliseAxis(axis, in.rank()));
            Tensor o = Tensor::make(in.dtype, in.shape);
            for (std::int64_t outer = 0; outer < s.outer; ++outer) {
                for (std::int64_t i = 0; i < s.inner; ++i) {
                    const std::int64_t base = outer * s.size * s.inner + i;
                    double acc = 0.0;
                    for (std::int64_t step = 0; step < s.size; ++step) {
                        const std::int64_t k = reverse ? s.size - 1 - step : step;
                        const std::int64_t at = base + k * s.inner;
                        const double v = in.at(at);
                        if (exclusive) {
                            in.isFloat() ? (o.f()[at] = static_cast<float>(acc)) : (o.i()[at] = static_cast<std::int32_t>(acc));
                            acc += v;
                        } else {
                            acc += v;
                            in.isFloat() ? (o.f()[at] = static_cast<float>(acc)) : (o.i()[at] = static_cast<std::int32_t>(acc));
                        }
                    }
                }
            }
            c.set(out, std::move(o));
        });
    }

    static OpFactory sorter(bool topk) {
        return [topk](OpBuilder& b) {
            const ValueRef x = b.input("x");
            const std::int64_t k = topk ? b.intParam("k", 1) : -1;
            const std::int64_t axis = b.intParam("axis", -1);
            const bool ascending = b.boolParam("ascending", false);
            const ValueRef valuesOut = topk ? b.output(0) : kNoValue;
            const ValueRef indicesOut = topk ? (b.outputCount() > 1 ? b.output(1) : kNoValue) : b.output(0);
            return makeOp([=](ExecutionContext& c) {
                const Tensor& in = c.get(x);
                const std::int64_t a = normaliseAxis(axis, in.rank());
                const AxisSplit s = splitAt(in.shape, a);
                const std::int64_t take = k < 0 ? s.size : std::min(k, s.size);
                Shape shape = in.shape;
                shape[static_cast<std::size_t>(a)] = take;
                Tensor values = Tensor::make(in.dtype, shape);
                Tensor indices = Tensor::make(DType::int32, shape);
                std::vector<std::int64_t> order(static_cast<std::size_t>(s.size));
                for (std::int64_t outer = 0; outer < s.outer; ++outer) {
                    for (std::int64_t i = 0; i < s.inner; ++i) {
                        const std::int64_t base = outer * s.size * s.inner + i;
                        std::iota(order.begin(), order.end(), 0);
                        std::stable_sort(order.begin(), order.end(), [&](std::int64_t p, std::int64_t q) {
                            const double vp = in.at(base + p * s.inner);
                            const double vq = in.at(base + q * s.inner);
                            return ascending ? vp < vq : vp > vq;
                        });
                        for (std::int64_t j = 0; j < take; ++j) {
                            const std::int64_t src = base + order[static_cast<std::size_t>(j)] * s.inner;
                            const std::int64_t dst = outer * take * s.inner + j * s.inner + i;
                            values.raw()[dst] = in.raw()[src];
                            indices.i()[dst] = static_cast<std::int32_t>(order[static_cast<std::size_t>(j)]);
                        }
                    }
                }
                if (valuesOut != kNoValue) c.set(valuesOut, std::move(values));
                if (indicesOut != kNoValue) c.set(indicesOut, std::move(indices));
            });
        };
    }
};

}  // namespace

OpTable reductionOps() {
    return {
        {"reduce_mean", reduceOp(Reduce::mean)},
        {"reduce_sum", reduceOp(Reduce::sum)},
        {"reduce_max", reduceOp(Reduce::max)},
        {"reduce_min", reduceOp(Reduce::min)},
        {"reduce_prod", reduceOp(Reduce::prod)},
        {"reduce_sum_square", reduceOp(Reduce::sumSquare)},
        {"reduce_l1_norm", reduceOp(Reduce::l1)},
        {"reduce_l2_norm", reduceOp(Reduce::l2)},
        {"reduce_log_sum", reduceOp(Reduce::logSum)},
        {"reduce_log_sum_exp", reduceOp(Reduce::logSumExp)},
        {"reduce_argmax", argOp(true)},
        {"reduce_argmin", argOp(false)},
        {"softmax", ReductionOps::softmaxOp},
        {"cumsum", ReductionOps::cumsumOp},
        {"topk", ReductionOps::sorter(true)},
        {"argsort", ReductionOps::sorter(false)},
    };
}

}  // namespace coreml::mil
