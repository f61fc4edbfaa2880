// Weight decompression (constexpr_*): affine and block-wise dequantisation, palettes (LUT)
// with scalar or vector entries and per-group palettes, sparse masks, casts. All inputs are
// constants, so the loader runs these once and keeps the dense result.

#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include <cmath>

namespace coreml::mil {

namespace {

/// Unpacks `count` values of `bits` bits, LSB first, from bytes stored one per int32.
std::vector<std::int32_t> unpackBits(const Tensor& bytes, std::int64_t count, int bits) {
    const std::int64_t available = bytes.count() * 8;
    if (count * bits > available) {
        throw OpFailure("packed data of " + std::to_string(bytes.count()) + " bytes is too short for " + std::to_string(count) + " values");
    }
    std::vector<std::int32_t> out(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k) {
        std::int32_t v = 0;
        for (int b = 0; b < bits; ++b) {
            const std::int64_t bit = k * bits + b;
            v |= ((bytes.i()[bit / 8] >> (bit % 8)) & 1) << b;
        }
        out[static_cast<std::size_t>(k)] = v;
    }
    return out;
}

int log2Exact(std::int64_t n) {
    for (int b = 1; b <= 8; ++b) {
        if ((std::int64_t{1} << b) == n) return b;
    }
    return -1;
}

/// Index of the block (scale/offset/palette group) an element at flat index `flat` of `shape`
/// falls into, for a block table of shape `blocks` (same rank; extents divide).
std::int64_t blockIndex(std::int64_t flat, const Shape& shape, const Shape& blocks) {
    std::int64_t index = 0;
    std::int64_t stride = 1;
    for (std::size_t d = shape.size(); d-- > 0;) {
        const std::int64_t i = flat % shape[d];
        flat /= shape[d];
        const std::int64_t per = shape[d] / blocks[d];
        index += (i / per) * stride;
        stride *= blocks[d];
    }
    return index;
}

void checkBlocks(const Shape& shape, const Shape& blocks, const char* what) {
    if (blocks.size() != shape.size()) throw OpFailure(std::string(what) + " must have the rank of the data");
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (blocks[d] <= 0 || shape[d] % blocks[d] != 0) {
            throw OpFailure(std::string(what) + " " + shapeText(blocks) + " does not divide " + shapeText(shape));
        }
    }
}

Tensor blockwise(const Tensor& data, const Tensor& scale0, const Tensor* offset, DType outType) {
    const Tensor scale = asFloat(scale0);
    checkBlocks(data.shape, scale.shape, "scale");
    if (offset && offset->shape != scale.shape) throw OpFailure("offset must have the shape of scale");
    Tensor out = Tensor::make(outType, data.shape);
    const std::int64_t n = data.count();
    parallelFor(n, 1 << 14, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t k = begin; k < end; ++k) {
            const std::int64_t bi = blockIndex(k, data.shape, scale.shape);
            const double off = offset ? offset->at(bi) : 0.0;
            out.f()[k] = static_cast<float>(scale.f()[bi] * (data.at(k) - off));
        }
    });
    return out;
}

/// iOS18 palette lookup: indices [*S] (unpacked), lut [*G, P, V].
Tensor lutLookup(const Tensor& indices, const Tensor& lut, std::int64_t vectorAxis, DType outType) {
    const std::size_t rank = indices.shape.size();
    if (lut.shape.size() != rank + 2) throw OpFailure("lut must have the rank of indices plus 2");
    const Shape groups(lut.shape.begin(), lut.shape.begin() + static_cast<std::ptrdiff_t>(rank));
    checkBlocks(indices.shape, groups, "palette groups");
    const std::int64_t palette = lut.shape[rank];
    const std::int64_t vector = lut.shape[rank + 1];
    Shape outShape = indices.shape;
    std::int64_t axis = 0;
    if (vector > 1) {
        axis = normaliseAxis(vectorAxis, static_cast<std::int64_t>(rank));
        outShape[static_cast<std::size_t>(axis)] *= vector;
    }
    Tensor out = Tensor::make(outType, outShape);
    const auto inStrides = contiguousStrides(indices.shape);
    const auto outStrides = contiguousStrides(outShape);
    for (std::int64_t k = 0; k < indices.count(); ++k) {
        const std::int64_t g = blockIndex(k, indices.shape, groups);
        const std::int64_t idx = static_cast<std::int64_t>(indices.at(k));
        if (idx < 0 || idx >= palette) throw OpFailure("palette index " + std::to_string(idx) + " is out of range");
        const float* entry = lut.f() + (g * palette + idx) * vector;
        if (vector == 1) {
            out.f()[k] = entry[0];
            continue;
        }
        // Position of element k, with its vector_axis coordinate scaled by the vector size.
        std::int64_t rest = k, at = 0;
        for (std::size_t d = 0; d < rank; ++d) {
            const std::int64_t i = rest / inStrides[d];
            rest %= inStrides[d];
            at += (static_cast<std::int64_t>(d) == axis ? i * vector : i) * outStrides[d];
        }
        for (std::int64_t v = 0; v < vector; ++v) out.f()[at + v * outStrides[static_cast<std::size_t>(axis)]] = entry[v];
    }
    return out;
}

}  // namespace

namespace {

// The operations of this family, one named factory each.
struct ConstexprOps {
    static std::unique_ptr<Operation> constexprAffineDequantizeOp(OpBuilder& b) {
        const ValueRef data = b.input("quantized_data");
        const ValueRef zero = b.input("zero_point");
        const ValueRef scale = b.input("scale");
        const std::int64_t axis = b.intParam("axis", 0);
        const DType outType = b.outputDType(0);
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& q = c.get(data);
            const Tensor& zp = c.get(zero);
            const Tensor s = asFloat(c.get(scale));
            const AxisSplit split = splitAt(q.shape, normaliseAxis(axis, q.rank()));
            if ((s.count() != 1 && s.count() != split.size) || (zp.count() != 1 && zp.count() != split.size)) {
                throw OpFailure("scale and zero_point must be scalars or one per entry along the axis");
            }
            Tensor o = Tensor::make(outType, q.shape);
            for (std::int64_t k = 0; k < q.count(); ++k) {
                const std::int64_t a = (k / split.inner) % split.size;
                const double sv = s.f()[s.count() == 1 ? 0 : a];
                const double zv = zp.at(zp.count() == 1 ? 0 : a);
                o.f()[k] = static_cast<float>(sv * (q.at(k) - zv));
            }
            c.set(out, std::move(o));
        });
    }
    static std::unique_ptr<Operation> constexprCastOp(OpBuilder& b) {
        const ValueRef source = b.input("source_val");
        const DType outType = b.outputDType(0);
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) { c.set(out, c.get(source).castTo(outType)); });
    }
    static std::unique_ptr<Operation> constexprBlockwiseShiftScaleOp(OpBuilder& b) {
        const ValueRef data = b.input("data");
        const ValueRef scale = b.input("scale");
        const ValueRef offset = b.optionalInput("offset");
        const DType outType = b.outputDType(0);
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            c.set(out, blockwise(c.get(data), c.get(scale), offset == kNoValue ? nullptr : &c.get(offset), outType));
        });
    }
    static std::unique_ptr<Operation> constexprLutToDenseOp(OpBuilder& b) {
        const ValueRef indices = b.input("indices");
        const ValueRef lut = b.input("lut");
        const ValueRef shape = b.optionalInput("shape");
        const std::int64_t vectorAxis = b.intParam("vector_axis", 0);
        const DType outType = b.outputDType(0);
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor table = asFloat(c.get(lut));
            if (shape != kNoValue) {
                // Older form: uint8 bytes holding a packed stream of log2(P)-bit indices, a flat palette.
                const Shape s(intsOf(c.get(shape)));
                const int bits = log2Exact(table.count());
                if (table.rank() != 1 || bits < 0) throw OpFailure("the palette must hold 2, 4, 16, 64 or 256 entries");
                const auto idx = unpackBits(c.get(indices), elementCount(s), bits);
                Tensor o = Tensor::make(outType, s);
                for (std::size_t k = 0; k < idx.size(); ++k) o.f()[k] = table.f()[idx[k]];
                c.set(out, std::move(o));
                return;
            }
            c.set(out, lutLookup(c.get(indices), table, vectorAxis, outType));
        });
    }
    static std::unique_ptr<Operation> constexprSparseToDenseOp(OpBuilder& b) {
        const ValueRef nonzero = b.input("nonzero_data");
        const ValueRef mask = b.input("mask");
        const ValueRef shape = b.optionalInput("shape");
        const DType outType = b.outputDType(0);
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& values = c.get(nonzero);
            Shape s;
            std::vector<std::int32_t> bits;
            if (shape != kNoValue) {
                s = Shape(intsOf(c.get(shape)));
                bits = unpackBits(c.get(mask), elementCount(s), 1);
            } else {
                const Tensor& m = c.get(mask);
                s = m.shape;
                bits.assign(m.i(), m.i() + m.count());
            }
            Tensor o = Tensor::zeros(outType, s);
            std::int64_t next = 0;
            for (std::size_t k = 0; k < bits.size(); ++k) {
                if (!bits[k]) continue;
                if (next >= values.count()) throw OpFailure("the mask selects more elements than nonzero_data holds");
                if (o.isFloat()) o.f()[k] = static_cast<float>(values.at(next++));
                else o.i()[k] = static_cast<std::int32_t>(values.at(next++));
            }
            if (next != values.count()) throw OpFailure("nonzero_data holds more values than the mask selects");
            c.set(out, std::move(o));
        });
    }
    static std::unique_ptr<Operation> constexprLutToSparseOp(OpBuilder& b) {
        const ValueRef mask = b.input("indices_mask");
        const ValueRef nonzero = b.input("indices_nonzero_data");
        const ValueRef lut = b.input("lut");
        const std::int64_t vectorAxis = b.intParam("vector_axis", 0);
        const DType outType = b.outputDType(1);
        const ValueRef maskOut = b.output(0);
        const ValueRef dataOut = b.output(1);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& m = c.get(mask);
            const Tensor& idx = c.get(nonzero);
            const Tensor table = asFloat(c.get(lut));
            const std::size_t rank = m.shape.size();
            if (table.shape.size() != rank + 2) throw OpFailure("lut must have the rank of the mask plus 2");
            const Shape groups(table.shape.begin(), table.shape.begin() + static_cast<std::ptrdiff_t>(rank));
            checkBlocks(m.shape, groups, "palette groups");
            const std::int64_t palette = table.shape[rank], vector = table.shape[rank + 1];
            std::vector<float> values;
            std::int64_t next = 0;
            for (std::int64_t k = 0; k < m.count(); ++k) {
                if (!m.i()[k]) continue;
                if (next >= idx.count()) throw OpFailure("the mask selects more elements than the indices hold");
                const std::int64_t i = static_cast<std::int64_t>(idx.at(next++));
                if (i < 0 || i >= palette) throw OpFailure("palette index out of range");
                const float* entry = table.f() + (blockIndex(k, m.shape, groups) * palette + i) * vector;
                values.insert(values.end(), entry, entry + vector);
            }
            Tensor data = Tensor::make(outType, {static_cast<std::int64_t>(values.size())});
            std::copy(values.begin(), values.end(), data.f());
            Tensor maskCopy = m;
            if (vector > 1) {
                // The mask repeats each entry V times along vector_axis.
                const std::int64_t a = normaliseAxis(vectorAxis, static_cast<std::int64_t>(rank));
                std::vector<std::vector<std::int64_t>> maps;
                Shape shape = m.shape;
                for (std::size_t d = 0; d < rank; ++d) {
                    const std::int64_t rep = static_cast<std::int64_t>(d) == a ? vector : 1;
                    shape[d] *= rep;
                    std::vector<std::int64_t> map(static_cast<std::size_t>(shape[d]));
                    for (std::int64_t i = 0; i < shape[d]; ++i) map[static_cast<std::size_t>(i)] = i / rep;
                    maps.push_back(std::move(map));
                }
                maskCopy = remap(m, shape, maps);
            }
            c.set(maskOut, std::move(maskCopy));
            c.set(dataOut, std::move(data));
        });
    }
    static std::unique_ptr<Operation> constexprSparseBlockwiseShiftScaleOp(OpBuilder& b) {
        const ValueRef mask = b.input("data_mask");
        const ValueRef nonzero = b.input("nonzero_data");
        const ValueRef scale = b.input("scale");
        const ValueRef offset = b.optionalInput("offset");
        const DType outType = b.outputDType(1);
        const ValueRef maskOut = b.output(0);
        const ValueRef dataOut = b.output(1);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& m = c.get(mask);
            const Tensor& values = c.get(nonzero);
            const Tensor s = asFloat(c.get(scale));
            checkBlocks(m.shape, s.shape, "scale");
            const Tensor* off = offset == kNoValue ? nullptr : &c.get(offset);
            if (off && off->shape != s.shape) throw OpFailure("offset must have the shape of scale");
            Tensor data = Tensor::make(outType, values.shape);
            std::int64_t next = 0;
            for (std::int64_t k = 0; k < m.count(); ++k) {
                if (!m.i()[k]) continue;
                if (next >= values.count()) throw OpFailure("the mask selects more elements than nonzero_data holds");
                const std::int64_t bi = blockIndex(k, m.shape, s.shape);
                data.f()[next] = static_cast<float>(s.f()[bi] * (values.at(next) - (off ? off->at(bi) : 0.0)));
                ++next;
            }
            c.set(maskOut, m);
            c.set(dataOut, std::move(data));
        });
    }
};

}  // namespace

OpTable constexprOps() {
    return {
        {"constexpr_affine_dequantize", ConstexprOps::constexprAffineDequantizeOp},
        {"constexpr_cast", ConstexprOps::constexprCastOp},
        {"constexpr_blockwise_shift_scale", ConstexprOps::constexprBlockwiseShiftScaleOp},
        {"constexpr_lut_to_dense", ConstexprOps::constexprLutToDenseOp},
        {"constexpr_sparse_to_dense", ConstexprOps::constexprSparseToDenseOp},
        {"constexpr_lut_to_sparse", ConstexprOps::constexprLutToSparseOp},
        {"constexpr_sparse_blockwise_shift_scale", ConstexprOps::constexprSparseBlockwiseShiftScaleOp},
    };
}

}  // namespace coreml::mil
