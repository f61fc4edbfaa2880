// Indexing: gather (with batch dimensions), gather_along_axis, gather_nd, the scatter family
// and slice_update. Indices are checked: a negative index counts from the end, anything still
// outside the axis fails the prediction instead of reading or writing out of bounds.

#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace coreml::mil {

namespace {

std::int64_t checkedIndex(double raw, std::int64_t extent) {
    std::int64_t i = static_cast<std::int64_t>(raw);
    if (i < 0) {
        i += extent;
    }
    if (i < 0 || i >= extent) {
        throw OpFailure("index " + std::to_string(static_cast<std::int64_t>(raw)) + " is out of range for extent " +
                        std::to_string(extent));
    }
    return i;
}

std::vector<std::int64_t> indexValues(const Tensor& indices) {
    if (indices.isString()) throw OpFailure("indices must be numbers");
    return indices.toInts();
}

Tensor gather(const Tensor& x, const Tensor& indicesT, std::int64_t axis0, std::int64_t batchDims) {
    const std::int64_t axis = normaliseAxis(axis0, x.rank());
    const auto idx = indexValues(indicesT);
    if (batchDims < 0) batchDims += indicesT.rank();
    if (batchDims < 0 || batchDims > axis || batchDims > indicesT.rank()) throw OpFailure("invalid batch_dims");
    std::int64_t batch = 1;
    for (std::int64_t d = 0; d < batchDims; ++d) {
        if (x.shape[static_cast<std::size_t>(d)] != indicesT.shape[static_cast<std::size_t>(d)]) {
            throw OpFailure("gather batch dimensions of " + shapeText(x.shape) + " and " + shapeText(indicesT.shape) + " differ");
        }
        batch *= x.shape[static_cast<std::size_t>(d)];
    }
    std::int64_t mid = 1;
    for (std::int64_t d = batchDims; d < axis; ++d) mid *= x.shape[static_cast<std::size_t>(d)];
    const std::int64_t extent = x.shape[static_cast<std::size_t>(axis)];
    std::int64_t inner = 1;
    for (std::int64_t d = axis + 1; d < x.rank(); ++d) inner *= x.shape[static_cast<std::size_t>(d)];
    const std::int64_t perBatch = batch == 0 ? 0 : static_cast<std::int64_t>(idx.size()) / std::max<std::int64_t>(batch, 1);

    Shape shape(x.shape.begin(), x.shape.begin() + axis);
    shape.insert(shape.end(), indicesT.shape.begin() + batchDims, indicesT.shape.end());
    shape.insert(shape.end(), x.shape.begin() + axis + 1, x.shape.end());
    Tensor out = Tensor::make(x.dtype, shape);
    std::vector<std::int64_t> resolved(idx.size());
    for (std::size_t k = 0; k < idx.size(); ++k) resolved[k] = checkedIndex(static_cast<double>(idx[k]), extent);
    const std::uint32_t* src = x.raw();
    std::uint32_t* dst = out.raw();
    parallelFor(batch * mid, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t bm = begin; bm < end; ++bm) {
            const std::int64_t b = bm / mid;
            for (std::int64_t p = 0; p < perBatch; ++p) {
                const std::int64_t i = resolved[static_cast<std::size_t>(b * perBatch + p)];
                std::memcpy(dst + (bm * perBatch + p) * inner, src + (bm * extent + i) * inner,
                            static_cast<std::size_t>(inner) * 4);
            }
        }
    });
    return out;
}

enum class Mode { update, add, sub, mul, div, max, min };

Mode modeFromName(OpBuilder& b) {
    const std::string m = b.stringParam("mode", std::string("add"));
    if (m == "update") return Mode::update;
    if (m == "add") return Mode::add;
    if (m == "sub") return Mode::sub;
    if (m == "mul") return Mode::mul;
    if (m == "div") return Mode::div;
    if (m == "max") return Mode::max;
    if (m == "min") return Mode::min;
    b.unsupported("scatter mode '" + m + "'");
}

void combine(Tensor& data, std::int64_t at, const Tensor& updates, std::int64_t from, Mode mode) {
    if (data.isFloat()) {
        float& d = data.f()[at];
        const float u = static_cast<float>(updates.at(from));
        switch (mode) {
            case Mode::update: d = u; break;
            case Mode::add: d += u; break;
            case Mode::sub: d -= u; break;
            case Mode::mul: d *= u; break;
            case Mode::div: d /= u; break;
            case Mode::max: d = std::max(d, u); break;
            case Mode::min: d = std::min(d, u); break;
        }
    } else {
        std::int32_t& d = data.i()[at];
        const std::int32_t u = static_cast<std::int32_t>(updates.at(from));
        switch (mode) {
            case Mode::update: d = u; break;
            case Mode::add: d += u; break;
            case Mode::sub: d -= u; break;
            case Mode::mul: d *= u; break;
            case Mode::div: d = u == 0 ? 0 : d / u; break;
            case Mode::max: d = std::max(d, u); break;
            case Mode::min: d = std::min(d, u); break;
        }
    }
}

/// The offsets a rank-k index tuple addresses in `shape` (its first k axes), times the inner size.
std::int64_t ndOffset(const std::int64_t* tuple, std::int64_t k, const Shape& shape, std::int64_t batchOffset) {
    std::int64_t offset = 0;
    for (std::int64_t d = 0; d < k; ++d) {
        const std::int64_t extent = shape[static_cast<std::size_t>(batchOffset + d)];
        offset = offset * extent + checkedIndex(static_cast<double>(tuple[d]), extent);
    }
    return offset;
}

}  // namespace

namespace {

// The operations of this family, one named factory each.
struct GatherScatterOps {
    static std::unique_ptr<Operation> gatherOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef indices = b.input("indices");
        const std::int64_t axis = b.intParam("axis", 0);
        const std::int64_t batchDims = b.intParam("batch_dims", 0);
        b.boolParam("validate_indices", false);
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) { c.set(out, gather(c.get(x), c.get(indices), axis, batchDims)); });
    }
    static std::unique_ptr<Operation> gatherAlongAxisOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef indices = b.input("indices");
        const std::int64_t axis = b.intParam("axis", 0);
        b.boolParam("validate_indices", false);
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& in = c.get(x);
            const Tensor& idxT = c.get(indices);
            const std::int64_t a = normaliseAxis(axis, in.rank());
            if (idxT.rank() != in.rank()) throw OpFailure("indices must have the rank of x");
            for (std::int64_t d = 0; d < in.rank(); ++d) {
                if (d != a && idxT.shape[static_cast<std::size_t>(d)] != in.shape[static_cast<std::size_t>(d)]) {
                    throw OpFailure("indices " + shapeText(idxT.shape) + " do not fit x " + shapeText(in.shape));
                }
            }
            const auto idx = indexValues(idxT);
            const AxisSplit xs = splitAt(in.shape, a);
            const AxisSplit is = splitAt(idxT.shape, a);
            Tensor o = Tensor::make(in.dtype, idxT.shape);
            for (std::int64_t outer = 0; outer < is.outer; ++outer) {
                for (std::int64_t j = 0; j < is.size; ++j) {
                    for (std::int64_t i = 0; i < is.inner; ++i) {
                        const std::int64_t at = (outer * is.size + j) * is.inner + i;
                        const std::int64_t k = checkedIndex(static_cast<double>(idx[static_cast<std::size_t>(at)]), xs.size);
                        o.raw()[at] = in.raw()[(outer * xs.size + k) * xs.inner + i];
                    }
                }
            }
            c.set(out, std::move(o));
        });
    }
    static std::unique_ptr<Operation> gatherNdOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef indices = b.input("indices");
        const std::int64_t batchDims = b.intParam("batch_dims", 0);
        b.boolParam("validate_indices", false);
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& in = c.get(x);
            const Tensor& idxT = c.get(indices);
            if (idxT.rank() < 1) throw OpFailure("gather_nd needs indices of rank 1 or more");
            const std::int64_t k = idxT.shape.back();
            if (batchDims < 0 || batchDims + k > in.rank() || batchDims >= idxT.rank()) throw OpFailure("invalid gather_nd shapes");
            std::int64_t batch = 1;
            for (std::int64_t d = 0; d < batchDims; ++d) batch *= in.shape[static_cast<std::size_t>(d)];
            std::int64_t inner = 1;
            for (std::int64_t d = batchDims + k; d < in.rank(); ++d) inner *= in.shape[static_cast<std::size_t>(d)];
            std::int64_t cells = 1;
            for (std::int64_t d = batchDims; d < batchDims + k; ++d) cells *= in.shape[static_cast<std::size_t>(d)];
            const auto idx = indexValues(idxT);
            const std::int64_t tuples = static_cast<std::int64_t>(idx.size()) / std::max<std::int64_t>(k, 1);
            const std::int64_t perBatch = tuples / std::max<std::int64_t>(batch, 1);
            Shape shape(idxT.shape.begin(), idxT.shape.end() - 1);
            shape.insert(shape.end(), in.shape.begin() + batchDims + k, in.shape.end());
            Tensor o = Tensor::make(in.dtype, shape);
            for (std::int64_t t = 0; t < tuples; ++t) {
                const std::int64_t bIndex = t / std::max<std::int64_t>(perBatch, 1);
                const std::int64_t cell = ndOffset(idx.data() + t * k, k, in.shape, batchDims);
                std::memcpy(o.raw() + t * inner, in.raw() + (bIndex * cells + cell) * inner, static_cast<std::size_t>(inner) * 4);
            }
            c.set(out, std::move(o));
        });
    }
    static std::unique_ptr<Operation> scatterOp(OpBuilder& b) {
        const ValueRef data = b.input("data");
        const ValueRef indices = b.input("indices");
        const ValueRef updates = b.input("updates");
        const std::int64_t axis = b.intParam("axis", 0);
        const Mode mode = modeFromName(b);
        b.boolParam("validate_indices", false);
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            Tensor d = c.get(data).clone();
            const Tensor& u = c.get(updates);
            const auto idx = indexValues(c.get(indices));
            const std::int64_t a = normaliseAxis(axis, d.rank());
            const AxisSplit s = splitAt(d.shape, a);
            const std::int64_t n = static_cast<std::int64_t>(idx.size());
            if (u.count() != s.outer * n * s.inner) throw OpFailure("updates " + shapeText(u.shape) + " do not fit");
            for (std::int64_t o = 0; o < s.outer; ++o) {
                for (std::int64_t p = 0; p < n; ++p) {
                    const std::int64_t k = checkedIndex(static_cast<double>(idx[static_cast<std::size_t>(p)]), s.size);
                    for (std::int64_t i = 0; i < s.inner; ++i) {
                        combine(d, (o * s.size + k) * s.inner + i, u, (o * n + p) * s.inner + i, mode);
                    }
                }
            }
            c.set(out, std::move(d));
        });
    }
    static std::unique_ptr<Operation> scatterAlongAxisOp(OpBuilder& b) {
        const ValueRef data = b.input("data");
        const ValueRef indices = b.input("indices");
        const ValueRef updates = b.input("updates");
        const std::int64_t axis = b.intParam("axis", 0);
        const Mode mode = modeFromName(b);
        b.boolParam("validate_indices", false);
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            Tensor d = c.get(data).clone();
            const Tensor& u = c.get(updates);
            const Tensor& idxT = c.get(indices);
            if (idxT.shape != u.shape || idxT.rank() != d.rank()) throw OpFailure("indices and updates must share a shape of x's rank");
            const auto idx = indexValues(idxT);
            const std::int64_t a = normaliseAxis(axis, d.rank());
            const AxisSplit ds = splitAt(d.shape, a);
            const AxisSplit is = splitAt(idxT.shape, a);
            if (is.outer != ds.outer || is.inner != ds.inner) throw OpFailure("indices do not fit the data");
            for (std::int64_t o = 0; o < is.outer; ++o) {
                for (std::int64_t j = 0; j < is.size; ++j) {
                    for (std::int64_t i = 0; i < is.inner; ++i) {
                        const std::int64_t at = (o * is.size + j) * is.inner + i;
                        const std::int64_t k = checkedIndex(static_cast<double>(idx[static_cast<std::size_t>(at)]), ds.size);
                        combine(d, (o * ds.size + k) * ds.inner + i, u, at, mode);
                    }
                }
            }
            c.set(out, std::move(d));
        });
    }
    static std::unique_ptr<Operation> scatterNdOp(OpBuilder& b) {
        const ValueRef data = b.input("data");
        const ValueRef indices = b.input("indices");
        const ValueRef updates = b.input("updates");
        const Mode mode = modeFromName(b);
        b.boolParam("validate_indices", false);
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            Tensor d = c.get(data).clone();
            const Tensor& u = c.get(updates);
            const Tensor& idxT = c.get(indices);
            if (idxT.rank() < 1) throw OpFailure("scatter_nd needs indices of rank 1 or more");
            const std::int64_t k = idxT.shape.back();
            if (k > d.rank()) throw OpFailure("index tuples longer than the data rank");
            std::int64_t inner = 1;
            for (std::int64_t dd = k; dd < d.rank(); ++dd) inner *= d.shape[static_cast<std::size_t>(dd)];
            const auto idx = indexValues(idxT);
            const std::int64_t tuples = static_cast<std::int64_t>(idx.size()) / std::max<std::int64_t>(k, 1);
            if (u.count() != tuples * inner) throw OpFailure("updates " + shapeText(u.shape) + " do not fit");
            for (std::int64_t t = 0; t < tuples; ++t) {
                const std::int64_t cell = ndOffset(idx.data() + t * k, k, d.shape, 0);
                for (std::int64_t i = 0; i < inner; ++i) combine(d, cell * inner + i, u, t * inner + i, mode);
            }
            c.set(out, std::move(d));
        });
    }
    static std::unique_ptr<Operation> sliceUpdateOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef update = b.input("update");
        const ValueRef begin = b.input("begin");
        const ValueRef end = b.input("end");
        const ValueRef stride = b.optionalInput("stride");
        const Tensor* bmT = b.constantArgument("begin_mask");
        const Tensor* emT = b.constantArgument("end_mask");
        const Tensor* smT = b.constantArgument("squeeze_mask");
        const auto bm = bmT ? bmT->toInts() : std::vector<std::int64_t>{};
        const auto em = emT ? emT->toInts() : std::vector<std::int64_t>{};
        const auto sm = smT ? smT->toInts() : std::vector<std::int64_t>{};
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& in = c.get(x);
            const std::size_t rank = in.shape.size();
            auto flags = [rank](const std::vector<std::int64_t>& v) {
                std::vector<bool> f(rank, false);
                for (std::size_t k = 0; k < std::min(rank, v.size()); ++k) f[k] = v[k] != 0;
                return f;
            };
            const auto region = resolveSlice(in.shape, intsOf(c.get(begin)), intsOf(c.get(end)),
                                             stride == kNoValue ? std::vector<std::int64_t>(rank, 1) : intsOf(c.get(stride)),
                                             flags(bm), flags(em), flags(sm));
            Tensor u = c.get(update);
            if (u.isFloat() != in.isFloat()) u = u.castTo(in.dtype);
            if (u.shape != region.shape() && u.shape != region.fullShape()) {
                throw OpFailure("update " + shapeText(u.shape) + " does not fit the slice " + shapeText(region.shape()));
            }
            // In place when the storage is free to change: the cache of a state that is written
            // with the result right after, or a value read for the last time that nothing else
            // holds; otherwise a copy. Never over the update's own storage.
            Tensor o;
            const int state = c.step().stateUpdatedInPlace;
            if (u.buffer == in.buffer) {
                o = in.clone();
            } else if (state >= 0 && c.state(state).buffer == in.buffer && in.buffer.use_count() == 2) {
                o = in;  // held by the state and by the read being updated, nothing else
            } else {
                o = c.writable(x);
            }
            const auto strides = contiguousStrides(in.shape);
            std::vector<std::int64_t> steps(rank);
            std::int64_t base = 0;
            for (std::size_t k = 0; k < rank; ++k) {
                steps[k] = region.step[k] * strides[k];
                base += region.begin[k] * strides[k];
            }
            const Shape full = region.fullShape();
            std::uint32_t* dst = o.raw() + base;
            const std::uint32_t* src = u.raw();
            forEachBroadcast(full, {steps}, [&](std::int64_t e, const std::int64_t* off) { dst[off[0]] = src[e]; }, false);
            c.set(out, std::move(o));
        });
    }
};

}  // namespace

OpTable gatherScatterOps() {
    return {
        {"gather", GatherScatterOps::gatherOp},
        {"gather_along_axis", GatherScatterOps::gatherAlongAxisOp},
        {"gather_nd", GatherScatterOps::gatherNdOp},
        {"scatter", GatherScatterOps::scatterOp},
        {"scatter_along_axis", GatherScatterOps::scatterAlongAxisOp},
        {"scatter_nd", GatherScatterOps::scatterNdOp},
        {"slice_update", GatherScatterOps::sliceUpdateOp},
    };
}

}  // namespace coreml::mil
