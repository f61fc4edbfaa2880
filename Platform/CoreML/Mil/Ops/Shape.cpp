// Shape work: reshape, transpose, expand/squeeze, concat/split/stack, slicing, tile, pad,
// reverse, shape queries and tensor creation (fill, range_1d, band_part, one_hot).

#include "Platform/CoreML/Mil/MemoryBudget.hpp"
#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>

namespace coreml::mil {

namespace {

std::vector<std::int64_t> identityMap(std::int64_t n) {
    std::vector<std::int64_t> m(static_cast<std::size_t>(n));
    std::iota(m.begin(), m.end(), 0);
    return m;
}

Tensor reshape(const Tensor& x, const std::vector<std::int64_t>& spec, int opset) {
    Shape shape(spec.size());
    std::int64_t inferred = -1;
    std::int64_t known = 1;
    const std::int64_t rank = x.rank();
    const std::int64_t len = static_cast<std::int64_t>(spec.size());
    for (std::int64_t i = 0; i < len; ++i) {
        std::int64_t d = spec[static_cast<std::size_t>(i)];
        if (d == 0) {
            const std::int64_t j = opset >= 17 ? i - (len - rank) : i;
            d = (j >= 0 && j < rank) ? x.shape[static_cast<std::size_t>(j)] : 1;
        }
        if (d == -1) {
            if (inferred >= 0) throw OpFailure("reshape shape has more than one -1");
            inferred = i;
            continue;
        }
        if (d < 0) throw OpFailure("reshape shape has a negative entry");
        shape[static_cast<std::size_t>(i)] = d;
        known = checkedProduct(known, d);
    }
    if (inferred >= 0) {
        if (known == 0 || x.count() % known != 0) {
            throw OpFailure("cannot reshape " + shapeText(x.shape) + " to " + shapeText(spec));
        }
        shape[static_cast<std::size_t>(inferred)] = x.count() / known;
    }
    if (elementCount(shape) != x.count()) {
        throw OpFailure("cannot reshape " + shapeText(x.shape) + " to " + shapeText(shape));
    }
    return x.reshaped(shape);
}

Tensor concat(const std::vector<const Tensor*>& values, std::int64_t axis, bool interleave) {
    if (values.empty()) throw OpFailure("concat of nothing");
    const Tensor& first = *values[0];
    const std::int64_t a = normaliseAxis(axis, first.rank());
    Shape out = first.shape;
    out[static_cast<std::size_t>(a)] = 0;
    const bool useFloat = first.isFloat();
    for (const Tensor* v : values) {
        if (v->rank() != first.rank()) throw OpFailure("concat of tensors of different ranks");
        for (std::int64_t d = 0; d < first.rank(); ++d) {
            if (d != a && v->shape[static_cast<std::size_t>(d)] != first.shape[static_cast<std::size_t>(d)]) {
                throw OpFailure("concat of " + shapeText(first.shape) + " and " + shapeText(v->shape));
            }
        }
        if (interleave && v->shape != first.shape) throw OpFailure("interleaved concat needs equal shapes");
        out[static_cast<std::size_t>(a)] += v->shape[static_cast<std::size_t>(a)];
    }
    std::vector<Tensor> converted;
    for (const Tensor* v : values) {
        converted.push_back(v->isFloat() == useFloat ? *v : v->castTo(first.dtype));
    }
    Tensor r = Tensor::make(first.dtype, out);
    const AxisSplit s = splitAt(out, a);
    std::uint32_t* dst = r.raw();
    if (interleave) {
        const std::int64_t n = static_cast<std::int64_t>(converted.size());
        const std::int64_t each = first.shape[static_cast<std::size_t>(a)];
        for (std::int64_t o = 0; o < s.outer; ++o) {
            for (std::int64_t i = 0; i < each; ++i) {
                for (std::int64_t j = 0; j < n; ++j) {
                    std::memcpy(dst + (o * s.size + i * n + j) * s.inner,
                                converted[static_cast<std::size_t>(j)].raw() + (o * each + i) * s.inner,
                                static_cast<std::size_t>(s.inner) * 4);
                }
            }
        }
        return r;
    }
    parallelFor(s.outer, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t o = begin; o < end; ++o) {
            std::int64_t at = 0;
            for (const Tensor& v : converted) {
                const std::int64_t chunk = v.shape[static_cast<std::size_t>(a)] * s.inner;
                std::memcpy(dst + o * s.size * s.inner + at, v.raw() + o * chunk, static_cast<std::size_t>(chunk) * 4);
                at += chunk;
            }
        }
    });
    return r;
}

// Where the region is one contiguous run of the input (single indices on the leading axes, one
// unit-step range, whole trailing axes), the slice reads the input's storage in place: a key-value
// cache is split into its key and value halves every step, megabytes a layer, and a copy of them
// costs more than the attention that reads them. The window keeps the input's storage alive and is
// never written (the in-place paths leave storage that is not their own alone, and a window holds
// the input's storage, so the input is not free to change either).
std::optional<Tensor> contiguousSlice(const Tensor& x, const SliceRegion& region) {
    const std::size_t rank = region.length.size();
    if (!x.buffer || rank != x.shape.size()) return std::nullopt;
    std::size_t k = 0;
    while (k < rank && region.length[k] == 1) ++k;  // single indices, whatever their step
    if (k < rank && region.step[k] != 1) return std::nullopt;
    for (std::size_t j = k + 1; j < rank; ++j) {
        if (region.length[j] != x.shape[j] || region.step[j] != 1 || region.begin[j] != 0) return std::nullopt;
    }
    std::int64_t offset = 0, stride = 1;
    for (std::size_t j = rank; j-- > 0;) {
        offset += region.begin[j] * stride;
        stride *= x.shape[j];
    }
    Tensor r;
    r.dtype = x.dtype;
    r.shape = region.shape();
    if (elementCount(r.shape) == 0) return std::nullopt;
    r.buffer = Buffer::view(x.raw() + offset, elementCount(r.shape), x.buffer);
    return r;
}

Tensor sliceOf(const Tensor& x, const SliceRegion& region) {
    if (auto view = contiguousSlice(x, region)) return *std::move(view);
    std::vector<std::vector<std::int64_t>> maps;
    for (std::size_t k = 0; k < region.length.size(); ++k) {
        std::vector<std::int64_t> m(static_cast<std::size_t>(region.length[k]));
        for (std::int64_t i = 0; i < region.length[k]; ++i) m[static_cast<std::size_t>(i)] = region.begin[k] + i * region.step[k];
        maps.push_back(std::move(m));
    }
    return remap(x, region.fullShape(), maps).reshaped(region.shape());
}

}  // namespace

namespace {

// The operations of this family, one named factory each.
struct ShapeOps {
    static std::unique_ptr<Operation> reshapeOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef shape = b.input("shape");
        const ValueRef out = b.output(0);
        const int opset = b.opsetVersion();
        return makeOp([=](ExecutionContext& c) { c.set(out, reshape(c.get(x), intsOf(c.get(shape)), opset)); });
    }
    static std::unique_ptr<Operation> transposeOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const auto perm = b.intsParam("perm");
        const ValueRef out = b.output(0);
        // Attention's split into heads, [1, L, H, E] -> [1, H, L, E], is the same exchange below
        // a leading axis of one.
        const Shape& declared = b.outputType(0).shape;
        const bool headSplit = perm == std::vector<std::int64_t>{0, 2, 1, 3} && declared.size() == 4 && declared[0] == 1;
        if (headSplit && b.storeAs(LayoutOffer::leadingSwapForMatmul, x)) return std::make_unique<HandOn>(x, out, perm);
        if (perm == std::vector<std::int64_t>{1, 0, 2} && b.storeAs(LayoutOffer::leadingSwapForMatmul, x)) {
            // Only a matmul reads the result: it reads x's storage through strides instead.
            return std::make_unique<HandOn>(x, out, perm);
        }
        if (perm == std::vector<std::int64_t>{0, 2, 1} &&
            (b.trailingSwapped(x) || (declared.size() == 3 && b.storeAs(LayoutOffer::trailingSwapForConvolution, x)))) {
            // A 1-D convolution wrote x as [N, T, C] already, or reads the result as [N, T, C]
            // itself (a conformer's convolution module between its [T, C] layers): the same storage.
            return std::make_unique<HandOn>(x, out, perm);
        }
        b.noteTranspose(x, perm);
        return makeOp([=](ExecutionContext& c) { c.set(out, permute(c.get(x), perm)); });
    }
    static std::unique_ptr<Operation> expandDimsOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const auto axes = b.intsParam("axes");
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& in = c.get(x);
            const std::int64_t outRank = in.rank() + static_cast<std::int64_t>(axes.size());
            const auto sorted = normaliseAxes(axes, outRank);
            if (sorted.size() != axes.size()) throw OpFailure("expand_dims axes repeat");
            Shape shape;
            std::size_t next = 0;
            for (std::int64_t d = 0; d < outRank; ++d) {
                if (std::find(sorted.begin(), sorted.end(), d) != sorted.end()) {
                    shape.push_back(1);
                } else {
                    shape.push_back(in.shape[next++]);
                }
            }
            c.set(out, in.reshaped(shape));
        });
    }
    static std::unique_ptr<Operation> squeezeOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const bool hasAxes = b.has("axes");
        const auto axes = b.intsParam("axes", std::vector<std::int64_t>{});
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& in = c.get(x);
            const auto list = hasAxes ? normaliseAxes(axes, in.rank()) : std::vector<std::int64_t>{};
            Shape shape;
            for (std::int64_t d = 0; d < in.rank(); ++d) {
                const bool listed = hasAxes ? std::find(list.begin(), list.end(), d) != list.end() : true;
                if (!(listed && in.shape[static_cast<std::size_t>(d)] == 1)) shape.push_back(in.shape[static_cast<std::size_t>(d)]);
            }
            c.set(out, in.reshaped(shape));
        });
    }
    static std::unique_ptr<Operation> flatten2dOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const std::int64_t axis = b.intParam("axis", 1);
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& in = c.get(x);
            std::int64_t a = axis < 0 ? axis + in.rank() : axis;
            if (a < 0 || a > in.rank()) throw OpFailure("flatten2d axis out of range");
            std::int64_t lead = 1;
            for (std::int64_t d = 0; d < a; ++d) lead *= in.shape[static_cast<std::size_t>(d)];
            c.set(out, in.reshaped({lead, lead == 0 ? 0 : in.count() / lead}));
        });
    }
    static std::unique_ptr<Operation> concatOp(OpBuilder& b) {
        const auto values = b.tuple("values");
        const std::int64_t axis = b.intParam("axis");
        const bool interleave = b.boolParam("interleave", false);
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            std::vector<const Tensor*> inputs;
            for (ValueRef v : values) inputs.push_back(&c.get(v));
            c.set(out, concat(inputs, axis, interleave));
        });
    }
    static std::unique_ptr<Operation> stackOp(OpBuilder& b) {
        const auto values = b.tuple("values");
        const std::int64_t axis = b.intParam("axis");
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            std::vector<Tensor> expanded;
            for (ValueRef v : values) {
                const Tensor& t = c.get(v);
                const std::int64_t a = normaliseAxis(axis, t.rank() + 1);
                Shape s = t.shape;
                s.insert(s.begin() + a, 1);
                expanded.push_back(t.reshaped(s));
            }
            std::vector<const Tensor*> inputs;
            for (const auto& t : expanded) inputs.push_back(&t);
            c.set(out, concat(inputs, axis < 0 ? axis + expanded[0].rank() : axis, false));
        });
    }
    static std::unique_ptr<Operation> splitOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const std::int64_t axis = b.intParam("axis");
        const bool hasSizes = b.has("split_sizes");
        const auto sizes = b.intsParam("split_sizes", std::vector<std::int64_t>{});
        const std::int64_t parts = hasSizes ? static_cast<std::int64_t>(sizes.size())
                                            : b.intParam("num_splits", static_cast<std::int64_t>(b.outputCount()));
        if (parts != static_cast<std::int64_t>(b.outputCount())) {
            b.fail("splits into " + std::to_string(parts) + " parts but declares " + std::to_string(b.outputCount()) + " outputs");
        }
        std::vector<ValueRef> outs;
        for (std::size_t k = 0; k < b.outputCount(); ++k) outs.push_back(b.output(k));
        return makeOp([=](ExecutionContext& c) {
            const Tensor& in = c.get(x);
            const std::int64_t a = normaliseAxis(axis, in.rank());
            const std::int64_t dim = in.shape[static_cast<std::size_t>(a)];
            std::vector<std::int64_t> lengths = sizes;
            if (!hasSizes) {
                if (dim % parts != 0) throw OpFailure("cannot split " + std::to_string(dim) + " into " + std::to_string(parts));
                lengths.assign(static_cast<std::size_t>(parts), dim / parts);
            }
            if (std::any_of(lengths.begin(), lengths.end(), [](std::int64_t n) { return n < 0; })) {
                throw OpFailure("negative split size");
            }
            if (std::accumulate(lengths.begin(), lengths.end(), std::int64_t{0}) != dim) {
                throw OpFailure("split sizes do not add up to " + std::to_string(dim));
            }
            const AxisSplit s = splitAt(in.shape, a);
            std::int64_t at = 0;
            for (std::size_t k = 0; k < outs.size(); ++k) {
                Shape shape = in.shape;
                shape[static_cast<std::size_t>(a)] = lengths[k];
                const std::int64_t chunk = lengths[k] * s.inner;
                if (s.outer == 1 && chunk > 0 && in.buffer) {
                    // Each part is one run of the input (a gated linear unit's halves): a window
                    // into its storage, never written (see contiguousSlice).
                    Tensor part;
                    part.dtype = in.dtype;
                    part.shape = std::move(shape);
                    part.buffer = Buffer::view(in.raw() + at * s.inner, chunk, in.buffer);
                    at += lengths[k];
                    c.set(outs[k], std::move(part));
                    continue;
                }
                Tensor part = Tensor::make(in.dtype, shape);
                for (std::int64_t o = 0; o < s.outer; ++o) {
                    std::memcpy(part.raw() + o * chunk, in.raw() + o * s.size * s.inner + at * s.inner,
                                static_cast<std::size_t>(chunk) * 4);
                }
                at += lengths[k];
                c.set(outs[k], std::move(part));
            }
        });
    }
    static std::unique_ptr<Operation> sliceByIndexOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef begin = b.input("begin");
        const ValueRef end = b.input("end");
        const ValueRef stride = b.optionalInput("stride");
        const Tensor* beginMask = b.constantArgument("begin_mask");
        const Tensor* endMask = b.constantArgument("end_mask");
        const Tensor* squeezeMask = b.constantArgument("squeeze_mask");
        const std::vector<std::int64_t> bm = beginMask ? beginMask->toInts() : std::vector<std::int64_t>{};
        const std::vector<std::int64_t> em = endMask ? endMask->toInts() : std::vector<std::int64_t>{};
        const std::vector<std::int64_t> sm = squeezeMask ? squeezeMask->toInts() : std::vector<std::int64_t>{};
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
            c.set(out, sliceOf(in, region));
        });
    }
    static std::unique_ptr<Operation> sliceBySizeOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef begin = b.input("begin");
        const ValueRef size = b.input("size");
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& in = c.get(x);
            const auto bv = intsOf(c.get(begin));
            const auto sv = intsOf(c.get(size));
            if (bv.size() != in.shape.size() || sv.size() != in.shape.size()) throw OpFailure("slice_by_size needs one entry per axis");
            SliceRegion region;
            for (std::size_t k = 0; k < in.shape.size(); ++k) {
                const std::int64_t d = in.shape[k];
                const std::int64_t start = bv[k] < 0 ? bv[k] + d : bv[k];
                const std::int64_t len = sv[k] < 0 ? d - start : sv[k];
                if (start < 0 || len < 0 || start + len > d) {
                    throw OpFailure("slice_by_size region is outside " + shapeText(in.shape));
                }
                region.begin.push_back(start);
                region.step.push_back(1);
                region.length.push_back(len);
                region.squeeze.push_back(false);
            }
            c.set(out, sliceOf(in, region));
        });
    }
    static std::unique_ptr<Operation> tileOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef reps = b.input("reps");
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& in = c.get(x);
            const auto rv = intsOf(c.get(reps));
            if (rv.size() != in.shape.size()) throw OpFailure("tile reps need one entry per axis");
            Shape shape;
            for (std::size_t k = 0; k < rv.size(); ++k) {
                if (rv[k] < 0) throw OpFailure("tile reps are negative");
                shape.push_back(checkedProduct(in.shape[k], rv[k]));
            }
            // The index maps and the result are sized by the reps: check them before allocating either.
            MemoryBudget::checkElements(elementCount(shape), "tile to " + shapeText(shape));
            std::vector<std::vector<std::int64_t>> maps;
            for (std::size_t k = 0; k < rv.size(); ++k) {
                const std::int64_t d = in.shape[k];
                std::vector<std::int64_t> m(static_cast<std::size_t>(shape[k]));
                for (std::int64_t i = 0; i < shape[k]; ++i) m[static_cast<std::size_t>(i)] = i % d;
                maps.push_back(std::move(m));
            }
            c.set(out, remap(in, shape, maps));
        });
    }
    static std::unique_ptr<Operation> padOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef pad = b.input("pad");
        const std::string mode = b.stringParam("mode", std::string("constant"));
        const float value = b.floatParam("constant_val", 0.0f);
        if (mode != "constant" && mode != "reflect" && mode != "replicate" && mode != "symmetric") {
            b.unsupported("pad mode '" + mode + "'");
        }
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& in = c.get(x);
            const auto pv = intsOf(c.get(pad));
            const std::size_t rank = in.shape.size();
            if (pv.size() % 2 != 0 || pv.size() / 2 > rank) throw OpFailure("pad needs pairs for at most every axis");
            const std::size_t first = rank - pv.size() / 2;
            Shape shape = in.shape;
            for (std::size_t k = first; k < rank; ++k) {
                const std::int64_t before = pv[2 * (k - first)];
                const std::int64_t after = pv[2 * (k - first) + 1];
                if (before < 0 || after < 0) throw OpFailure("negative padding");
                shape[k] = checkedSum(checkedSum(in.shape[k], before), after);
            }
            // The index maps and the result are sized by the padding: check them before allocating either.
            MemoryBudget::checkElements(elementCount(shape), "pad to " + shapeText(shape));
            std::vector<std::vector<std::int64_t>> maps;
            for (std::size_t k = 0; k < rank; ++k) {
                const std::int64_t d = in.shape[k];
                std::int64_t before = 0;
                std::int64_t after = 0;
                if (k >= first) {
                    before = pv[2 * (k - first)];
                    after = pv[2 * (k - first) + 1];
                }
                if (mode == "reflect" && (before > d - 1 || after > d - 1) && (before || after)) {
                    throw OpFailure("reflect padding larger than the extent allows");
                }
                if (mode == "symmetric" && (before > d || after > d)) {
                    throw OpFailure("symmetric padding larger than the extent allows");
                }
                if ((mode == "replicate" || mode == "symmetric") && d == 0 && (before || after)) {
                    throw OpFailure("cannot pad an empty axis");
                }
                std::vector<std::int64_t> m(static_cast<std::size_t>(shape[k]));
                for (std::int64_t i = 0; i < shape[k]; ++i) {
                    std::int64_t s = i - before;
                    if (s < 0 || s >= d) {
                        if (mode == "constant") {
                            s = -1;
                        } else if (mode == "replicate") {
                            s = s < 0 ? 0 : d - 1;
                        } else if (mode == "reflect") {
                            s = s < 0 ? -s : 2 * (d - 1) - s;
                        } else {
                            s = s < 0 ? -s - 1 : 2 * d - 1 - s;
                        }
                    }
                    m[static_cast<std::size_t>(i)] = s;
                }
                maps.push_back(std::move(m));
            }
            std::uint32_t fill = 0;
            if (in.isFloat()) {
                std::memcpy(&fill, &value, 4);
            } else {
                const std::int32_t iv = static_cast<std::int32_t>(value);
                std::memcpy(&fill, &iv, 4);
            }
            c.set(out, remap(in, shape, maps, fill));
        });
    }
    static std::unique_ptr<Operation> reverseOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const bool hasAxes = b.has("axes");
        const auto axes = b.intsParam("axes", std::vector<std::int64_t>{});
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& in = c.get(x);
            const auto list = hasAxes ? normaliseAxes(axes, in.rank()) : std::vector<std::int64_t>{};
            std::vector<std::vector<std::int64_t>> maps;
            for (std::int64_t d = 0; d < in.rank(); ++d) {
                auto m = identityMap(in.shape[static_cast<std::size_t>(d)]);
                if (!hasAxes || std::find(list.begin(), list.end(), d) != list.end()) std::reverse(m.begin(), m.end());
                maps.push_back(std::move(m));
            }
            c.set(out, remap(in, in.shape, maps));
        });
    }
    static std::unique_ptr<Operation> shapeOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) { c.set(out, Tensor::ints(c.get(x).shape)); });
    }
    static std::unique_ptr<Operation> reshapeLikeOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const auto refs = b.tuple("ref_tensors");
        const auto begins = b.intsParam("begins");
        const auto ends = b.intsParam("ends");
        const auto endMasks = b.intsParam("end_masks");
        const ValueRef out = b.output(0);
        if (begins.size() != refs.size() || ends.size() != refs.size() || endMasks.size() != refs.size()) {
            b.fail("begins, ends and end_masks need one entry per reference");
        }
        return makeOp([=](ExecutionContext& c) {
            Shape shape;
            for (std::size_t k = 0; k < refs.size(); ++k) {
                const Shape& s = c.get(refs[k]).shape;
                const std::int64_t rank = static_cast<std::int64_t>(s.size());
                const std::int64_t e = endMasks[k] ? rank : ends[k];
                for (std::int64_t d = begins[k]; d < e && d < rank; ++d) shape.push_back(s[static_cast<std::size_t>(d)]);
            }
            c.set(out, c.get(x).reshaped(shape));
        });
    }
    static OpFactory filler(bool like) {
        return [like](OpBuilder& b) {
            const ValueRef source = b.input(like ? "ref_tensor" : "shape");
            const Tensor* valueT = b.constantArgument("value");
            const double value = valueT ? valueT->at(0) : 0.0;
            const DType dtype = b.outputDType(0);
            const ValueRef out = b.output(0);
            return makeOp([=](ExecutionContext& c) {
                const Shape shape = like ? c.get(source).shape : Shape(intsOf(c.get(source)));
                Tensor t = Tensor::make(dtype, shape);
                for (std::int64_t k = 0; k < t.count(); ++k) {
                    if (t.isFloat()) t.f()[k] = static_cast<float>(value);
                    else t.i()[k] = static_cast<std::int32_t>(value);
                }
                c.set(out, std::move(t));
            });
        };
    }
    static std::unique_ptr<Operation> range1dOp(OpBuilder& b) {
        const ValueRef end = b.input("end");
        const ValueRef start = b.input("start");
        const ValueRef step = b.input("step");
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& e = c.get(end);
            const Tensor& s = c.get(start);
            const Tensor& st = c.get(step);
            const bool useFloat = e.isFloat() || s.isFloat() || st.isFloat();
            const double ev = e.at(0), sv = s.at(0), stv = st.at(0);
            if (stv == 0.0) throw OpFailure("range_1d step is 0");
            const double n = std::ceil((ev - sv) / stv);
            if (!(n < 1e9)) throw OpFailure("range_1d is too long");
            const std::int64_t count = std::max<std::int64_t>(0, static_cast<std::int64_t>(n));
            Tensor t = Tensor::make(useFloat ? DType::fp32 : DType::int32, {count});
            for (std::int64_t k = 0; k < count; ++k) {
                if (useFloat) t.f()[k] = static_cast<float>(sv + k * stv);
                else t.i()[k] = static_cast<std::int32_t>(sv + k * stv);
            }
            c.set(out, std::move(t));
        });
    }
    static std::unique_ptr<Operation> bandPartOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const std::int64_t lower = b.intParam("lower", -1);
        const std::int64_t upper = b.intParam("upper", -1);
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            Tensor t = c.get(x).clone();
            if (t.rank() < 2) throw OpFailure("band_part needs rank 2 or more");
            const std::int64_t rows = t.shape[t.shape.size() - 2];
            const std::int64_t cols = t.shape.back();
            const std::int64_t mats = t.count() / std::max<std::int64_t>(rows * cols, 1);
            for (std::int64_t mIndex = 0; mIndex < mats; ++mIndex) {
                for (std::int64_t i = 0; i < rows; ++i) {
                    for (std::int64_t j = 0; j < cols; ++j) {
                        const bool keep = (lower < 0 || i - j <= lower) && (upper < 0 || j - i <= upper);
                        if (!keep) t.raw()[(mIndex * rows + i) * cols + j] = 0;
                    }
                }
            }
            c.set(out, std::move(t));
        });
    }
    static std::unique_ptr<Operation> oneHotOp(OpBuilder& b) {
        const ValueRef indices = b.input("indices");
        const ValueRef size = b.input("one_hot_vector_size");
        const std::int64_t axis = b.intParam("axis", -1);
        const float on = b.floatParam("on_value", 1.0f);
        const float off = b.floatParam("off_value", 0.0f);
        const DType dtype = b.outputDType(0);
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& idx = c.get(indices);
            const std::int64_t depth = static_cast<std::int64_t>(c.get(size).at(0));
            const std::int64_t a = normaliseAxis(axis, idx.rank() + 1);
            Shape shape = idx.shape;
            shape.insert(shape.begin() + a, depth);
            Tensor t = Tensor::make(dtype, shape);
            const AxisSplit s = splitAt(shape, a);
            for (std::int64_t o = 0; o < s.outer; ++o) {
                for (std::int64_t k = 0; k < depth; ++k) {
                    for (std::int64_t i = 0; i < s.inner; ++i) {
                        const bool hit = static_cast<std::int64_t>(idx.at(o * s.inner + i)) == k;
                        const std::int64_t at = (o * depth + k) * s.inner + i;
                        if (t.isFloat()) t.f()[at] = hit ? on : off;
                        else t.i()[at] = static_cast<std::int32_t>(hit ? on : off);
                    }
                }
            }
            c.set(out, std::move(t));
        });
    }
    static std::unique_ptr<Operation> slidingWindowsOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const std::int64_t axis = b.intParam("axis");
        const std::int64_t size = b.intParam("size");
        const std::int64_t stride = b.intParam("stride", 1);
        if (size < 1 || stride < 1) b.fail("size and stride must be positive");
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& in = c.get(x);
            const std::int64_t a = normaliseAxis(axis, in.rank());
            const std::int64_t d = in.shape[static_cast<std::size_t>(a)];
            if (d < size) throw OpFailure("sliding window larger than the axis");
            const std::int64_t windows = (d - size) / stride + 1;
            const AxisSplit s = splitAt(in.shape, a);
            Shape shape = in.shape;
            shape[static_cast<std::size_t>(a)] = size;
            shape.insert(shape.begin() + a, windows);
            Tensor t = Tensor::make(in.dtype, shape);
            for (std::int64_t o = 0; o < s.outer; ++o) {
                for (std::int64_t w = 0; w < windows; ++w) {
                    std::memcpy(t.raw() + ((o * windows + w) * size) * s.inner,
                                in.raw() + (o * d + w * stride) * s.inner, static_cast<std::size_t>(size * s.inner) * 4);
                }
            }
            c.set(out, std::move(t));
        });
    }
    static OpFactory pixelShuffle(bool shuffle, const char* factorName, bool dcr) {
        return [=](OpBuilder& b) {
            const ValueRef x = b.input("x");
            const std::int64_t f = b.intParam(factorName);
            if (f < 1) b.fail("the block size must be positive");
            const ValueRef out = b.output(0);
            return makeOp([=](ExecutionContext& c) {
                const Tensor& in = c.get(x);
                if (in.rank() != 4) throw OpFailure("needs a rank-4 input");
                const std::int64_t n = in.shape[0], ch = in.shape[1], h = in.shape[2], w = in.shape[3];
                if (shuffle) {
                    if (ch % (f * f) != 0) throw OpFailure("channels not divisible by the block size squared");
                    const std::int64_t co = ch / (f * f);
                    // pixel_shuffle: [n, co, f, f, h, w] -> [n, co, h, f, w, f]; depth_to_space (DCR): [n, f, f, co, h, w].
                    const Tensor v = dcr ? in.reshaped({n, f, f, co, h, w}) : in.reshaped({n, co, f, f, h, w});
                    const std::vector<std::int64_t> perm = dcr ? std::vector<std::int64_t>{0, 3, 4, 1, 5, 2}
                                                               : std::vector<std::int64_t>{0, 1, 4, 2, 5, 3};
                    c.set(out, permute(v, perm).reshaped({n, co, h * f, w * f}));
                } else {
                    if (h % f != 0 || w % f != 0) throw OpFailure("spatial size not divisible by the block size");
                    const Tensor v = in.reshaped({n, ch, h / f, f, w / f, f});
                    const std::vector<std::int64_t> perm = dcr ? std::vector<std::int64_t>{0, 3, 5, 1, 2, 4}
                                                               : std::vector<std::int64_t>{0, 1, 3, 5, 2, 4};
                    c.set(out, permute(v, perm).reshaped({n, ch * f * f, h / f, w / f}));
                }
            });
        };
    }
    static std::unique_ptr<Operation> nonZeroOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& in = c.get(x);
            std::vector<std::int64_t> hits;
            for (std::int64_t k = 0; k < in.count(); ++k) {
                if (in.at(k) != 0.0) hits.push_back(k);
            }
            const std::int64_t rank = in.rank();
            Tensor t = Tensor::make(DType::int32, {static_cast<std::int64_t>(hits.size()), rank});
            for (std::size_t h = 0; h < hits.size(); ++h) {
                std::int64_t rest = hits[h];
                for (std::int64_t d = rank; d-- > 0;) {
                    t.i()[static_cast<std::int64_t>(h) * rank + d] = static_cast<std::int32_t>(rest % in.shape[static_cast<std::size_t>(d)]);
                    rest /= in.shape[static_cast<std::size_t>(d)];
                }
            }
            c.set(out, std::move(t));
        });
    }
};

}  // namespace

OpTable shapeOps() {
    return {
        {"reshape", ShapeOps::reshapeOp},
        {"transpose", ShapeOps::transposeOp},
        {"expand_dims", ShapeOps::expandDimsOp},
        {"squeeze", ShapeOps::squeezeOp},
        {"flatten2d", ShapeOps::flatten2dOp},
        {"concat", ShapeOps::concatOp},
        {"stack", ShapeOps::stackOp},
        {"split", ShapeOps::splitOp},
        {"slice_by_index", ShapeOps::sliceByIndexOp},
        {"slice_by_size", ShapeOps::sliceBySizeOp},
        {"tile", ShapeOps::tileOp},
        {"pad", ShapeOps::padOp},
        {"reverse", ShapeOps::reverseOp},
        {"shape", ShapeOps::shapeOp},
        {"reshape_like", ShapeOps::reshapeLikeOp},
        {"fill", ShapeOps::filler(false)},
        {"fill_like", ShapeOps::filler(true)},
        {"range_1d", ShapeOps::range1dOp},
        {"band_part", ShapeOps::bandPartOp},
        {"one_hot", ShapeOps::oneHotOp},
        {"sliding_windows", ShapeOps::slidingWindowsOp},
        {"pixel_shuffle", ShapeOps::pixelShuffle(true, "upscale_factor", false)},
        {"pixel_unshuffle", ShapeOps::pixelShuffle(false, "downscale_factor", false)},
        {"depth_to_space", ShapeOps::pixelShuffle(true, "block_size", true)},
        {"space_to_depth", ShapeOps::pixelShuffle(false, "block_size", true)},
        {"non_zero", ShapeOps::nonZeroOp},
    };
}

}  // namespace coreml::mil
