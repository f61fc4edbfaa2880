#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include "Platform/Compute/Bfloat16Product.hpp"
#include "Platform/Compute/Transpose.hpp"

#include <algorithm>
#include <cstring>

namespace coreml::mil {

Shape broadcastShapes(const std::vector<Shape>& shapes) {
    std::size_t rank = 0;
    for (const auto& s : shapes) {
        rank = std::max(rank, s.size());
    }
    Shape out(rank, 1);
    for (const auto& s : shapes) {
        const std::size_t pad = rank - s.size();
        for (std::size_t k = 0; k < s.size(); ++k) {
            std::int64_t& o = out[pad + k];
            const std::int64_t d = s[k];
            if (d == o || d == 1) {
                continue;
            }
            if (o == 1) {
                o = d;
                continue;
            }
            std::string text;
            for (const auto& t : shapes) {
                text += (text.empty() ? "" : " and ") + shapeText(t);
            }
            throw OpFailure("shapes " + text + " do not broadcast");
        }
    }
    return out;
}

std::vector<std::int64_t> contiguousStrides(const Shape& shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    std::int64_t s = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
        strides[k] = s;
        s *= shape[k];
    }
    return strides;
}

std::vector<std::int64_t> broadcastStrides(const Shape& in, const Shape& out) {
    const auto own = contiguousStrides(in);
    std::vector<std::int64_t> strides(out.size(), 0);
    const std::size_t pad = out.size() - in.size();
    for (std::size_t k = 0; k < in.size(); ++k) {
        strides[pad + k] = in[k] == 1 ? 0 : own[k];
    }
    return strides;
}

AxisSplit splitAt(const Shape& shape, std::int64_t axis) {
    AxisSplit s;
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(shape.size()); ++k) {
        if (k < axis) {
            s.outer *= shape[static_cast<std::size_t>(k)];
        } else if (k == axis) {
            s.size = shape[static_cast<std::size_t>(k)];
        } else {
            s.inner *= shape[static_cast<std::size_t>(k)];
        }
    }
    return s;
}

std::vector<std::int64_t> intsOf(const Tensor& t) {
    if (t.isString()) {
        throw OpFailure("expected numbers, got a string");
    }
    return t.toInts();
}

namespace {
// Products with fewer weights (small models: voice activity, speaker embeddings, a recurrent
// step) are bound by per-call costs, not arithmetic: they gain nothing from BF16 and keep fp32.
constexpr std::int64_t kPreparedWeightsMinimum = 1 << 14;
}  // namespace

compute::PreparedWeights::Finish shortcutFinish(const float* start, const float* shortcut, float scale,
                                                const compute::PreparedWeights::Finish& first, NormalisedRows* norm) {
    return [=](float* block, std::int64_t rows, std::int64_t columns, std::int64_t ld) {
        if (first) first(block, rows, columns, ld);
        const float* added = shortcut + (block - start);
        for (std::int64_t i = 0; i < rows; ++i) {
            compute::scaleAndAdd(block + i * ld, block + i * ld, static_cast<std::size_t>(columns), scale, 0.0f, added + i * ld);
        }
        if (norm) norm->take(block, block - start, rows, columns, ld);
    };
}

NormalisedRows::NormalisedRows(ExecutionContext& c, const std::vector<RowNormalisation>& norms, const Tensor& result,
                               std::int64_t width)
    : width_(width) {
    for (const RowNormalisation& norm : norms) {
        Stage stage{norm, Tensor::make(result.dtype, norm.shape), {}, {}};
        if (stage.out.count() != result.count() || width <= 0 || result.count() % width != 0) {
            throw OpFailure("a layer norm of " + shapeText(norm.shape) + " over rows of " + std::to_string(width) + " of a result of " +
                            shapeText(result.shape));
        }
        if (norm.gamma != kNoValue) stage.gamma = asFloat(c.get(norm.gamma));
        if (norm.beta != kNoValue) stage.beta = asFloat(c.get(norm.beta));
        if ((stage.gamma.buffer && stage.gamma.count() != width) || (stage.beta.buffer && stage.beta.count() != width)) {
            throw OpFailure("layer norm parameters do not fit rows of " + std::to_string(width));
        }
        stages_.push_back(std::move(stage));
    }
}

void NormalisedRows::normalise(const float* rows, std::int64_t offset, std::int64_t count, std::int64_t ld) {
    for (std::int64_t i = 0; i < count; ++i) {
        const float* from = rows + i * ld;
        for (Stage& stage : stages_) {
            float* to = stage.out.f() + offset + i * width_;
            normaliseRow(from, to, width_, stage.norm.epsilon, stage.gamma.buffer ? stage.gamma.f() : nullptr,
                         stage.beta.buffer ? stage.beta.f() : nullptr);
            from = to;
        }
    }
}

void NormalisedRows::take(const float* rows, std::int64_t offset, std::int64_t count, std::int64_t columns, std::int64_t ld) {
    if (columns != width_ || ld != width_ || offset % width_ != 0) {
        partial_.store(true, std::memory_order_relaxed);
        return;
    }
    normalise(rows, offset, count, ld);
}

void NormalisedRows::finish(ExecutionContext& c, const Tensor& result) {
    if (partial_.load(std::memory_order_relaxed)) {
        const std::int64_t rows = result.count() / std::max<std::int64_t>(width_, 1);
        parallelFor(rows, std::max<std::int64_t>(1, 4096 / std::max<std::int64_t>(width_, 1)), [&](std::int64_t b, std::int64_t e) {
            normalise(result.f() + b * width_, b * width_, e - b, width_);
        });
    }
    for (Stage& stage : stages_) c.set(stage.norm.result, std::move(stage.out));
}

bool preparesWeights(const OpBuilder& b, ValueRef ref) {
    if (!compute::reducedPrecisionProducts() || !b.isConstant(ref)) {
        return false;
    }
    const Tensor& header = b.constantHeader(ref);
    return header.isFloat() && elementCount(header.shape) >= kPreparedWeightsMinimum;
}

bool preparesProductWeights(const OpBuilder& b, ValueRef ref) {
    if (preparesWeights(b, ref)) return true;
    if (!compute::int8Products() || !b.isConstant(ref)) return false;
    const Tensor& header = b.constantHeader(ref);
    return header.isFloat() && elementCount(header.shape) >= kPreparedWeightsMinimum;
}

Tensor asFloat(const Tensor& t) {
    if (t.isFloat()) {
        return t;
    }
    return t.castTo(DType::fp32);
}

Tensor elementwiseResult(ExecutionContext& c, ValueRef x, DType dtype, const Shape& shape) {
    Tensor r = c.reusable(x);
    if (r.buffer && r.isFloat() && r.shape == shape) {
        r.dtype = dtype;
        return r;
    }
    return Tensor::make(dtype, shape);
}

Tensor permute(const Tensor& t, const std::vector<std::int64_t>& perm) {
    const std::size_t rank = t.shape.size();
    if (perm.size() != rank) {
        throw OpFailure("permutation of length " + std::to_string(perm.size()) + " for rank " + std::to_string(rank));
    }
    std::vector<bool> seen(rank, false);
    Shape out(rank);
    const auto inStrides = contiguousStrides(t.shape);
    std::vector<std::int64_t> strides(rank);
    bool identity = true;
    for (std::size_t k = 0; k < rank; ++k) {
        const std::int64_t p = perm[k] < 0 ? perm[k] + static_cast<std::int64_t>(rank) : perm[k];
        if (p < 0 || p >= static_cast<std::int64_t>(rank) || seen[static_cast<std::size_t>(p)]) {
            throw OpFailure("invalid permutation");
        }
        seen[static_cast<std::size_t>(p)] = true;
        out[k] = t.shape[static_cast<std::size_t>(p)];
        strides[k] = inStrides[static_cast<std::size_t>(p)];
        identity = identity && p == static_cast<std::int64_t>(k);
    }
    if (identity) {
        return t.reshaped(out);
    }
    Tensor r = Tensor::make(t.dtype, out);
    const std::uint32_t* src = t.raw();
    std::uint32_t* dst = r.raw();
    const std::int64_t total = r.count();
    if (rank == 0 || total == 0) {
        if (total) dst[0] = src[0];
        return r;
    }
    // Rows of the output's last axis; each row reads with a fixed stride.
    const std::int64_t n = out[rank - 1];
    const std::int64_t step = strides[rank - 1];
    const std::int64_t rows = total / n;
    // The input's last axis lands on an earlier output axis q: a transpose of planes [out[q], n]
    // whose rows read with stride `step`. Row by row every read of a large plane would touch a
    // new cache line; in tiles of kTile x kTile both sides run along whole lines.
    std::size_t q = rank;
    for (std::size_t k = 0; k + 1 < rank; ++k) {
        if (strides[k] == 1 && out[k] > 1) q = k;
    }
    constexpr std::int64_t kTile = 16;
    if (step != 1 && q < rank && n >= kTile && out[q] >= kTile) {
        const std::int64_t m = out[q];
        const auto outStrides = contiguousStrides(out);
        const std::int64_t rowStep = outStrides[q];
        const std::int64_t planes = total / (m * n);
        const std::int64_t tilesPerPlane = (m + kTile - 1) / kTile;
        parallelFor(planes * tilesPerPlane, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t t = begin; t < end; ++t) {
                // Offsets of the plane from the output axes other than q and the last.
                std::int64_t rest = t / tilesPerPlane;
                std::int64_t from = 0;
                std::int64_t to = 0;
                for (std::size_t d = rank - 1; d-- > 0;) {
                    if (d == q) continue;
                    const std::int64_t i = rest % out[d];
                    rest /= out[d];
                    from += i * strides[d];
                    to += i * outStrides[d];
                }
                const std::int64_t i0 = (t % tilesPerPlane) * kTile;
                const std::int64_t i1 = std::min(m, i0 + kTile);
                for (std::int64_t j0 = 0; j0 < n; j0 += kTile) {
                    const std::int64_t j1 = std::min(n, j0 + kTile);
                    // The register shuffles move bits only: any 4-byte values pass unchanged.
                    compute::transposeFloats(reinterpret_cast<const float*>(src + from + j0 * step + i0), step, j1 - j0, i1 - i0,
                                             reinterpret_cast<float*>(dst + to + i0 * rowStep + j0), rowStep);
                }
            }
        });
        return r;
    }
    parallelFor(rows, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(n, 1)), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            std::int64_t rest = row;
            std::int64_t offset = 0;
            for (std::size_t d = rank - 1; d-- > 0;) {
                offset += (rest % out[d]) * strides[d];
                rest /= out[d];
            }
            std::uint32_t* o = dst + row * n;
            const std::uint32_t* s = src + offset;
            if (step == 1) {
                std::memcpy(o, s, static_cast<std::size_t>(n) * 4);
            } else {
                for (std::int64_t j = 0; j < n; ++j) o[j] = s[j * step];
            }
        }
    });
    return r;
}

std::vector<std::int64_t> normaliseAxes(const std::vector<std::int64_t>& axes, std::int64_t rank) {
    std::vector<std::int64_t> out;
    for (std::int64_t a : axes) {
        out.push_back(normaliseAxis(a, rank));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace coreml::mil

namespace coreml::mil {

Tensor remap(const Tensor& in, const Shape& out, const std::vector<std::vector<std::int64_t>>& maps, std::uint32_t fill) {
    Tensor r = Tensor::make(in.dtype, out);
    const std::size_t rank = out.size();
    const std::int64_t total = r.count();
    if (total == 0) {
        return r;
    }
    const std::uint32_t* src = in.raw();
    std::uint32_t* dst = r.raw();
    if (rank == 0) {
        dst[0] = src[0];
        return r;
    }
    const auto strides = contiguousStrides(in.shape);
    const std::int64_t n = out[rank - 1];
    const auto& last = maps[rank - 1];
    const std::int64_t lastStride = strides[rank - 1];
    // Slices, crops and pads read whole runs along the last axis (a key-value cache of half a
    // million values is sliced every step): each row is then a few copies and fills of runs
    // rather than value by value through the map.
    struct Run {
        std::int64_t at;
        std::int64_t length;
        std::int64_t from;  // negative: the fill value
    };
    std::vector<Run> runs;
    if (lastStride == 1) {
        for (std::int64_t j = 0; j < n; ++j) {
            const std::int64_t s = last[static_cast<std::size_t>(j)];
            if (!runs.empty()) {
                Run& r = runs.back();
                if ((s < 0 && r.from < 0) || (s >= 0 && r.from >= 0 && s == r.from + r.length)) {
                    ++r.length;
                    continue;
                }
            }
            runs.push_back({j, 1, s < 0 ? -1 : s});
        }
    }
    const bool byRuns = !runs.empty() && static_cast<std::int64_t>(runs.size()) * 4 <= n;
    const std::int64_t* lastMap = last.data();
    parallelFor(total / n, std::max<std::int64_t>(1, 16384 / n), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            std::int64_t rest = row;
            std::int64_t offset = 0;
            bool valid = true;
            for (std::size_t d = rank - 1; d-- > 0;) {
                const std::int64_t s = maps[d][static_cast<std::size_t>(rest % out[d])];
                rest /= out[d];
                valid = valid && s >= 0;
                offset += s * strides[d];
            }
            std::uint32_t* o = dst + row * n;
            if (!valid) {
                for (std::int64_t j = 0; j < n; ++j) o[j] = fill;
                continue;
            }
            if (byRuns) {
                for (const Run& r : runs) {
                    if (r.from >= 0) {
                        std::memcpy(o + r.at, src + offset + r.from, static_cast<std::size_t>(r.length) * sizeof(std::uint32_t));
                    } else {
                        std::fill(o + r.at, o + r.at + r.length, fill);
                    }
                }
                continue;
            }
            for (std::int64_t j = 0; j < n; ++j) {
                const std::int64_t s = lastMap[j];
                o[j] = s >= 0 ? src[offset + s * lastStride] : fill;
            }
        }
    });
    return r;
}

Shape SliceRegion::shape() const {
    Shape s;
    for (std::size_t k = 0; k < length.size(); ++k) {
        if (!squeeze[k]) s.push_back(length[k]);
    }
    return s;
}

Shape SliceRegion::fullShape() const { return length; }

SliceRegion resolveSlice(const Shape& shape, std::vector<std::int64_t> begin, std::vector<std::int64_t> end,
                         std::vector<std::int64_t> stride, std::vector<bool> beginMask, std::vector<bool> endMask,
                         std::vector<bool> squeezeMask) {
    const std::size_t rank = shape.size();
    if (begin.size() != rank || end.size() != rank) {
        throw OpFailure("slice begin/end need " + std::to_string(rank) + " entries");
    }
    stride.resize(rank, 1);
    beginMask.resize(rank, false);
    endMask.resize(rank, false);
    squeezeMask.resize(rank, false);
    SliceRegion r;
    for (std::size_t k = 0; k < rank; ++k) {
        const std::int64_t d = shape[k];
        const std::int64_t s = stride[k];
        if (s == 0) {
            throw OpFailure("slice stride is 0");
        }
        if (squeezeMask[k]) {
            std::int64_t b = begin[k] < 0 ? begin[k] + d : begin[k];
            if (b < 0 || b >= d) {
                throw OpFailure("slice index " + std::to_string(begin[k]) + " is out of range for extent " + std::to_string(d));
            }
            r.begin.push_back(b);
            r.step.push_back(1);
            r.length.push_back(1);
            r.squeeze.push_back(true);
            continue;
        }
        std::int64_t b;
        std::int64_t e;
        if (s > 0) {
            b = beginMask[k] ? 0 : (begin[k] < 0 ? begin[k] + d : begin[k]);
            e = endMask[k] ? d : (end[k] < 0 ? end[k] + d : end[k]);
            b = std::clamp<std::int64_t>(b, 0, d);
            e = std::clamp<std::int64_t>(e, 0, d);
        } else {
            b = beginMask[k] ? d - 1 : (begin[k] < 0 ? begin[k] + d : begin[k]);
            e = endMask[k] ? -1 : (end[k] < 0 ? end[k] + d : end[k]);
            b = std::clamp<std::int64_t>(b, -1, d - 1);
            e = std::clamp<std::int64_t>(e, -1, d - 1);
        }
        const std::int64_t len = s > 0 ? std::max<std::int64_t>(0, (e - b + s - 1) / s)
                                       : std::max<std::int64_t>(0, (b - e + (-s) - 1) / (-s));
        r.begin.push_back(len > 0 ? b : 0);
        r.step.push_back(s);
        r.length.push_back(len);
        r.squeeze.push_back(false);
    }
    return r;
}

}  // namespace coreml::mil
