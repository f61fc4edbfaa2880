#pragma once

// Helpers shared by the operation families: broadcasting, axes, matrix products.

#include "Platform/CoreML/Mil/OpBuilder.hpp"
#include "Platform/CoreML/Mil/OpRegistry.hpp"
#include "Platform/CoreML/Mil/Operation.hpp"
#include "Platform/Compute/MatrixProduct.hpp"
#include "Platform/Compute/ThreadPool.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace coreml::mil {

// The operations' loops run on the process-wide pool.
using compute::parallelFor;

/// NumPy broadcasting of two or more shapes; throws OpFailure when they do not agree.
Shape broadcastShapes(const std::vector<Shape>& shapes);
/// Element strides of `in` read as `out` (0 along broadcast dimensions).
std::vector<std::int64_t> broadcastStrides(const Shape& in, const Shape& out);
/// Row-major strides.
std::vector<std::int64_t> contiguousStrides(const Shape& shape);

/// Calls fn(outIndex, offsets) for every output element in order, with one input offset per
/// stride vector. Splits the work over threads when `parallel` and the output is large.
template <typename Fn>
void forEachBroadcast(const Shape& out, const std::vector<std::vector<std::int64_t>>& strides, Fn fn, bool parallel = true) {
    const std::int64_t total = elementCount(out);
    const std::size_t rank = out.size();
    const std::size_t inputs = strides.size();
    auto body = [&](std::int64_t begin, std::int64_t end) {
        std::vector<std::int64_t> index(rank, 0);
        std::vector<std::int64_t> offsets(inputs, 0);
        std::int64_t rest = begin;
        for (std::size_t d = rank; d-- > 0;) {
            index[d] = rest % out[d];
            rest /= out[d];
            for (std::size_t i = 0; i < inputs; ++i) {
                offsets[i] += index[d] * strides[i][d];
            }
        }
        for (std::int64_t e = begin; e < end; ++e) {
            fn(e, offsets.data());
            for (std::size_t d = rank; d-- > 0;) {
                ++index[d];
                for (std::size_t i = 0; i < inputs; ++i) {
                    offsets[i] += strides[i][d];
                }
                if (index[d] < out[d]) {
                    break;
                }
                for (std::size_t i = 0; i < inputs; ++i) {
                    offsets[i] -= strides[i][d] * out[d];
                }
                index[d] = 0;
            }
        }
    };
    if (parallel) {
        parallelFor(total, 1 << 15, body);
    } else {
        body(0, total);
    }
}

/// C = alpha * op(A) * op(B) + beta * C, row-major, by the one matrix-product rule on the
/// process-wide pool.
inline void gemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
                 const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c,
                 std::int64_t ldc) {
    compute::matrixProduct(compute::ThreadPool::shared(), transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

/// Whether an operation converts the constant weights `ref` once for reduced-precision
/// products: the process runs them (compute::reducedPrecisionProducts) and the weights are large
/// enough for the conversion to pay. Small weights stay floats on the fp32 path.
bool preparesWeights(const OpBuilder& b, ValueRef ref);
/// The same for the weights of a linear layer or a matmul with a constant right operand, which
/// also run in int8 where the processor has no BF16 units (compute::int8Products).
bool preparesProductWeights(const OpBuilder& b, ValueRef ref);

/// y = (x - mean) / sqrt(variance + eps) * scale + shift over one row of `size` contiguous values,
/// the statistics in double; `scale` and `shift` may be null, `y` may be `x`.
void normaliseRow(const float* x, float* y, std::int64_t size, float eps, const float* scale, const float* shift);

/// The layer norms over the rows of a residual product's result that the product writes beside it
/// (Epilogue::norms), each of the one before: rows are normalised as whole rows of
/// the result are finished.
class NormalisedRows {
public:
    /// For a result of `width` values per row, read and written densely.
    NormalisedRows(ExecutionContext& c, const std::vector<RowNormalisation>& norms, const Tensor& result, std::int64_t width);
    /// `count` rows of the result that start `offset` values into it, `ld` apart, of which
    /// `columns` are finished: normalised now when they are whole rows.
    void take(const float* rows, std::int64_t offset, std::int64_t count, std::int64_t columns, std::int64_t ld);
    /// Once the whole result is written: rows never finished whole are normalised now, and the
    /// normalised rows are set as the norms' results.
    void finish(ExecutionContext& c, const Tensor& result);

private:
    struct Stage {
        RowNormalisation norm;
        Tensor out, gamma, beta;
    };
    /// `count` rows `ld` apart through every norm, written `offset` values into the results.
    void normalise(const float* rows, std::int64_t offset, std::int64_t count, std::int64_t ld);

    std::vector<Stage> stages_;
    std::int64_t width_ = 0;
    std::atomic<bool> partial_{false};
};

/// A product's finish (compute::PreparedWeights::Finish) for a result written from `start` that
/// a residual add follows: each finished block gets `first` (when given), is multiplied by
/// `scale` and gets the values of `shortcut` at the same place, the same distance from its start;
/// then `norm` (when given) takes the block's rows.
compute::PreparedWeights::Finish shortcutFinish(const float* start, const float* shortcut, float scale,
                                                const compute::PreparedWeights::Finish& first = {}, NormalisedRows* norm = nullptr);

/// C = alpha * op(A) * W + beta * C with prepared weights, on the process-wide pool.
inline void gemm(const compute::PreparedWeights& w, bool transA, std::int64_t m, float alpha, const float* a,
                 std::int64_t lda, float beta, float* c, std::int64_t ldc) {
    w.multiply(compute::ThreadPool::shared(), transA, m, alpha, a, lda, beta, c, ldc);
}

/// Splits a shape around an axis: outer = product before, size, inner = product after.
struct AxisSplit {
    std::int64_t outer = 1;
    std::int64_t size = 1;
    std::int64_t inner = 1;
};
AxisSplit splitAt(const Shape& shape, std::int64_t axis);

/// Output type helpers.
inline Tensor floatOutput(const OpBuilder&, DType dtype, Shape shape) {
    return Tensor::make(storedAsFloat(dtype) ? dtype : DType::fp32, std::move(shape));
}

/// Reads a runtime or constant integer vector argument.
std::vector<std::int64_t> intsOf(const Tensor& t);

/// Converts a tensor to float storage (shares it when it already is).
Tensor asFloat(const Tensor& t);

/// Storage for a float result of `shape` and `dtype` that is written element by element from
/// the same position of input `x`: the input's own storage when this step is its last use (so a
/// chain of activations and sums works in one buffer), else fresh uninitialised storage.
Tensor elementwiseResult(ExecutionContext& c, ValueRef x, DType dtype, const Shape& shape);

}  // namespace coreml::mil

namespace coreml::mil {
/// A copy of `t` with its axes permuted: result.shape[i] = t.shape[perm[i]].
Tensor permute(const Tensor& t, const std::vector<std::int64_t>& perm);
/// Normalises a list of axes against a rank (negative allowed), sorted, without duplicates.
std::vector<std::int64_t> normaliseAxes(const std::vector<std::int64_t>& axes, std::int64_t rank);
}  // namespace coreml::mil

namespace coreml::mil {
/// Runs a row kernel along the middle axis of an [outer, size, inner] block on the pool, where
/// the values lie: row(offset) for each contiguous row of `size` when inner is 1, else
/// columns(offset, count) for tasks of up to 64 neighbouring columns (stride `inner`), `offset`
/// being the first value's place.
template <class Row, class Columns>
void alongMiddleAxis(std::int64_t outer, std::int64_t size, std::int64_t inner, Row&& row, Columns&& columns) {
    if (inner == 1) {
        parallelFor(outer, std::max<std::int64_t>(1, 4096 / std::max<std::int64_t>(size, 1)), [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t o = b; o < e; ++o) row(o * size);
        });
        return;
    }
    constexpr std::int64_t kColumns = 64;
    const std::int64_t blocks = (inner + kColumns - 1) / kColumns;
    parallelFor(outer * blocks, std::max<std::int64_t>(1, 4096 / std::max<std::int64_t>(size * kColumns, 1)), [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t t = b; t < e; ++t) {
            const std::int64_t first = (t % blocks) * kColumns;
            columns((t / blocks) * size * inner + first, std::min(kColumns, inner - first));
        }
    });
}

/// Softmax along the middle axis of an [outer, size, inner] block, in place, of the values
/// multiplied by `scale` (> 0).
void softmaxInPlace(float* data, std::int64_t outer, std::int64_t size, std::int64_t inner, float scale = 1.0f);
/// The softmax of runtime value x along `axis` of the values multiplied by `scale` (> 0), written
/// over x when it is x's last use.
std::unique_ptr<Operation> makeSoftmax(ValueRef x, ValueRef out, std::int64_t axis, float scale);
/// Batched matrix product with NumPy matmul semantics (rank-1 operands, broadcast batches).
/// `xSwapped` / `ySwapped`: the operand is a rank-3 value stored with its two leading axes
/// exchanged (LayoutOffer::leadingSwapForMatmul).
Tensor matmul(const Tensor& x, const Tensor& y, bool transposeX, bool transposeY, bool xSwapped = false, bool ySwapped = false);
/// A value stored with its two leading axes exchanged, in its own layout.
Tensor unswapLeading(const Tensor& t);
}  // namespace coreml::mil

namespace coreml::mil {
/// Builds a tensor of shape `out` whose element at index (i0, i1, ...) is in[maps[0][i0],
/// maps[1][i1], ...]; a map entry of -1 yields `fill` (raw 4-byte pattern).
Tensor remap(const Tensor& in, const Shape& out, const std::vector<std::vector<std::int64_t>>& maps, std::uint32_t fill = 0);

/// The region one slice_by_index selects: per axis the first index, the step and the length,
/// and whether the axis is squeezed away.
struct SliceRegion {
    std::vector<std::int64_t> begin, step, length;
    std::vector<bool> squeeze;
    Shape shape() const;        ///< with squeezed axes removed
    Shape fullShape() const;    ///< one extent per input axis
};
SliceRegion resolveSlice(const Shape& shape, std::vector<std::int64_t> begin, std::vector<std::int64_t> end,
                         std::vector<std::int64_t> stride, std::vector<bool> beginMask, std::vector<bool> endMask,
                         std::vector<bool> squeezeMask);
}  // namespace coreml::mil

namespace coreml::mil {
/// One operand of a merged attention: `batches` matrices (a leading axis of one left out), stored
/// with its two leading axes exchanged when `swapped` (LayoutOffer::leadingSwapForMatmul).
struct AttentionOperand {
    ValueRef ref = kNoValue;
    bool swapped = false;
    /// For a query: batches x depth values added to each row of matrix b as it is read (the
    /// learnt position biases of relative-position attention); empty: none.
    std::vector<float> bias;
};

/// Attention's chain of products, sum, scaling and softmax run as one operation, a block of
/// query rows of one head at a time, so that its scores stay in cache and its probabilities go to
/// the second product without another pass:
///   out[b] = softmax(scale * (query[b] · key[b]ᵀ + shifted[b])) · value[b]
/// where, with position scores, row i of shifted[b] is the `keys` columns of row i of
/// positionQuery[b] · positions[b]ᵀ from column shiftColumns[b * rows + i] on: only those are
/// computed. Shapes: query and positionQuery [batches, rows, depth], key [batches, keys, depth],
/// value [batches, keys, valueDepth], positions [batches, positionRows, depth].
struct MergedAttention {
    AttentionOperand query, key, value;
    AttentionOperand positionQuery, positions;  // ref kNoValue: no position scores
    std::vector<std::int64_t> shiftColumns;
    std::int64_t batches = 0, rows = 0, keys = 0, depth = 0, valueDepth = 0, positionRows = 0;
    float scale = 1.0f;
    ValueRef out = kNoValue;
    Shape outShape;  // batches x rows x valueDepth, with any leading axis of one
    DType outType = DType::fp32;
    bool outSwapped = false;  // the result stored rows x batches x valueDepth (heads merged back)
};
std::unique_ptr<Operation> makeMergedAttention(MergedAttention plan);
}  // namespace coreml::mil
