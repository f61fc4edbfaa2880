// Matrix products: linear (x·Wᵀ + b), matmul with batch broadcasting, two-operand einsum.

#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include "Platform/Compute/BatchedProduct.hpp"
#include "Platform/Compute/Bfloat16Product.hpp"
#include "Platform/Compute/VectorMath.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace coreml::mil {

Tensor unswapLeading(const Tensor& t) {
    if (t.rank() == 4 && t.shape[0] == 1) {
        return permute(t.reshaped({t.shape[2], t.shape[1], t.shape[3]}), {1, 0, 2}).reshaped(t.shape);
    }
    if (t.rank() != 3) throw OpFailure("a transposed operand of rank " + std::to_string(t.rank()));
    return permute(t.reshaped({t.shape[1], t.shape[0], t.shape[2]}), {1, 0, 2});
}

namespace {

// The inner length a product x·y really needs when x is attention weights: past the last column
// that is nonzero in any row of any batch, x contributes exact zeros (a softmax over scores masked
// to a large negative value underflows to 0). A decoder step's cache is read only up to the
// positions filled so far instead of across all its slots. At least one column is kept.
std::int64_t innerUsed(const Tensor& x) {
    const std::int64_t k = x.shape.back();
    const std::int64_t rows = k > 0 ? x.count() / k : 0;
    std::int64_t used = 1;
    for (std::int64_t r = 0; r < rows && used < k; ++r) {
        const float* row = x.f() + r * k;
        for (std::int64_t j = k; j-- > used;) {
            if (row[j] != 0.0f) {
                used = j + 1;
                break;
            }
        }
    }
    return std::min(used, k);
}

// Batched products over the leading axis of two rank-3 operands, either stored with its two
// leading axes exchanged: matrix b of a value [B, R, C] stored as [R, B, C] starts b * C in, its
// rows B * C apart. Attention reads the key and value halves of a cache this way instead of
// copying them into head order every step.
// `columns` of the output are computed (all by default); the rest are left zero.
Tensor swappedProduct(const Tensor& x, const Tensor& y, bool transposeX, bool transposeY, bool xSwapped, bool ySwapped,
                      std::int64_t columns = -1) {
    const std::int64_t batches = x.shape[0];
    const std::int64_t m = transposeX ? x.shape[2] : x.shape[1];
    const std::int64_t kx = transposeX ? x.shape[1] : x.shape[2];
    const std::int64_t ky = transposeY ? y.shape[2] : y.shape[1];
    const std::int64_t n = transposeY ? y.shape[1] : y.shape[2];
    if (kx != ky) throw OpFailure("matmul of " + shapeText(x.shape) + " and " + shapeText(y.shape) + ": inner sizes differ");
    // Attention weights times the value half of a cache it is read from in place.
    const std::int64_t k = !transposeX && !xSwapped && !transposeY && ySwapped ? innerUsed(x) : kx;
    auto operand = [batches](const Tensor& t, bool swapped, bool transposed) {
        const std::int64_t rows = t.shape[1], columns = t.shape[2];
        return swapped ? compute::BatchOperand{t.f(), batches * columns, columns, transposed}
                       : compute::BatchOperand{t.f(), columns, rows * columns, transposed};
    };
    Tensor out = Tensor::make(x.dtype, {batches, m, n});
    const std::int64_t used = columns < 0 ? n : std::min(columns, n);
    if (used < n) {
        for (std::int64_t row = 0; row < batches * m; ++row) std::fill(out.f() + row * n + used, out.f() + (row + 1) * n, 0.0f);
    }
    if (used > 0) {
        compute::batchedProduct(compute::ThreadPool::shared(), batches, m, used, k, 1.0f, operand(x, xSwapped, transposeX),
                                operand(y, ySwapped, transposeY), 0.0f, out.f(), n, m * n);
    }
    return out;
}

}  // namespace

Tensor matmul(const Tensor& x0, const Tensor& y0, bool transposeX, bool transposeY, bool xSwapped, bool ySwapped) {
    if ((xSwapped || ySwapped) && x0.rank() == 4 && y0.rank() == 4 && x0.shape[0] == 1 && y0.shape[0] == 1) {
        // Heads below a leading axis of one: the same products on rank 3.
        Tensor out = matmul(x0.reshaped({x0.shape[1], x0.shape[2], x0.shape[3]}), y0.reshaped({y0.shape[1], y0.shape[2], y0.shape[3]}),
                            transposeX, transposeY, xSwapped, ySwapped);
        return out.reshaped({1, out.shape[0], out.shape[1], out.shape[2]});
    }
    if (xSwapped || ySwapped) {
        const Tensor xf = asFloat(x0), yf = asFloat(y0);
        if (xf.rank() == 3 && yf.rank() == 3 && xf.shape[0] == yf.shape[0] && xf.isFloat() && yf.isFloat()) {
            Tensor out = swappedProduct(xf, yf, transposeX, transposeY, xSwapped, ySwapped);
            out.dtype = x0.isFloat() ? x0.dtype : (y0.isFloat() ? y0.dtype : DType::fp32);
            return out;
        }
        // Broadcast batches and other shapes: the operand in its own layout, then the general path.
        return matmul(xSwapped ? unswapLeading(x0) : x0, ySwapped ? unswapLeading(y0) : y0, transposeX, transposeY);
    }
    Tensor x = asFloat(x0);
    Tensor y = asFloat(y0);
    const bool xVector = x.rank() == 1;
    const bool yVector = y.rank() == 1;
    if (xVector) {
        x = x.reshaped({1, x.shape[0]});
        transposeX = false;
    }
    if (yVector) {
        y = y.reshaped({y.shape[0], 1});
        transposeY = false;
    }
    if (x.rank() < 2 || y.rank() < 2) {
        throw OpFailure("matmul needs operands of rank 1 or more");
    }
    const std::size_t xr = x.shape.size();
    const std::size_t yr = y.shape.size();
    const std::int64_t m = transposeX ? x.shape[xr - 1] : x.shape[xr - 2];
    const std::int64_t kx = transposeX ? x.shape[xr - 2] : x.shape[xr - 1];
    const std::int64_t ky = transposeY ? y.shape[yr - 1] : y.shape[yr - 2];
    const std::int64_t n = transposeY ? y.shape[yr - 2] : y.shape[yr - 1];
    if (kx != ky) {
        throw OpFailure("matmul of " + shapeText(x0.shape) + " and " + shapeText(y0.shape) + ": inner sizes differ");
    }
    const Shape xBatch(x.shape.begin(), x.shape.end() - 2);
    const Shape yBatch(y.shape.begin(), y.shape.end() - 2);
    const Shape batch = broadcastShapes({xBatch, yBatch});
    Shape outShape = batch;
    outShape.push_back(m);
    outShape.push_back(n);
    Tensor out = Tensor::make(x0.isFloat() ? x0.dtype : (y0.isFloat() ? y0.dtype : DType::fp32), outShape);
    const std::int64_t batches = elementCount(batch);
    const std::int64_t xStep = x.shape[xr - 2] * x.shape[xr - 1];
    const std::int64_t yStep = y.shape[yr - 2] * y.shape[yr - 1];
    const std::int64_t lda = x.shape[xr - 1];
    const std::int64_t ldb = y.shape[yr - 1];
    compute::ThreadPool& pool = compute::ThreadPool::shared();
    const compute::BatchOperand xOperand{x.f(), lda, 0, transposeX};
    const compute::BatchOperand yOperand{y.f(), ldb, 0, transposeY};
    if (elementCount(yBatch) == 1 && !transposeX && batches > 1 && xBatch == batch) {
        // The same right operand for every batch: one product with the batches stacked as rows.
        compute::batchedProduct(pool, 1, batches * m, n, kx, 1.0f, xOperand, yOperand, 0.0f, out.f(), n, 0);
    } else {
        const auto xs = broadcastStrides(xBatch, batch);
        const auto ys = broadcastStrides(yBatch, batch);
        // Each batch's operands, in elements; broadcasting usually makes them evenly spaced
        // (one step per batch, or the same matrix for all), and then one batched product runs.
        std::vector<std::int64_t> xOffsets(static_cast<std::size_t>(batches));
        std::vector<std::int64_t> yOffsets(static_cast<std::size_t>(batches));
        for (std::int64_t bIndex = 0; bIndex < batches; ++bIndex) {
            std::int64_t rest = bIndex;
            for (std::size_t d = batch.size(); d-- > 0;) {
                const std::int64_t i = rest % batch[d];
                rest /= batch[d];
                xOffsets[bIndex] += i * xs[d] * xStep;
                yOffsets[bIndex] += i * ys[d] * yStep;
            }
        }
        auto evenlySpaced = [&](const std::vector<std::int64_t>& offsets) {
            for (std::int64_t bIndex = 0; bIndex < batches; ++bIndex) {
                if (offsets[bIndex] != bIndex * (batches > 1 ? offsets[1] : 0)) return false;
            }
            return true;
        };
        if (evenlySpaced(xOffsets) && evenlySpaced(yOffsets)) {
            compute::BatchOperand xs1 = xOperand, ys1 = yOperand;
            xs1.stride = batches > 1 ? xOffsets[1] : 0;
            ys1.stride = batches > 1 ? yOffsets[1] : 0;
            compute::batchedProduct(pool, batches, m, n, kx, 1.0f, xs1, ys1, 0.0f, out.f(), n, m * n);
        } else {
            // Batches in parallel; each product then runs on its own thread.
            parallelFor(batches, 1, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t bIndex = begin; bIndex < end; ++bIndex) {
                    compute::BatchOperand xb = xOperand, yb = yOperand;
                    xb.data += xOffsets[bIndex];
                    yb.data += yOffsets[bIndex];
                    compute::batchedProduct(pool, 1, m, n, kx, 1.0f, xb, yb, 0.0f, out.f() + bIndex * m * n, n, 0);
                }
            });
        }
    }
    if (xVector || yVector) {
        Shape s = batch;
        if (!xVector) s.push_back(m);
        if (!yVector) s.push_back(n);
        out = out.reshaped(s);
    }
    return out;
}

namespace {

/// y = x·Wᵀ + b with W [Dout, Din].
class Linear : public Operation {
public:
    explicit Linear(OpBuilder& b) {
        x_ = b.input("x");
        weight_ = b.input("weight");
        bias_ = b.optionalInput("bias");
        out_ = b.output(0);
        if (b.isConstant(weight_)) {
            const Shape& shape = b.constantHeader(weight_).shape;
            if (shape.size() != 2) {
                b.fail("weight must be of rank 2, not " + shapeText(shape));
            }
            if (preparesProductWeights(b, weight_)) {
                weightShape_ = shape;
                prepared_ = b.prepareWeights(weight_, shape[0], shape[1], true);
            }
        }
    }

    void run(ExecutionContext& c) override {
        const Tensor x = asFloat(c.get(x_));
        // Prepared weights are read only through their converted form.
        const Tensor w = prepared_.empty() ? asFloat(c.get(weight_)) : Tensor{};
        const Shape& wShape = prepared_.empty() ? w.shape : weightShape_;
        if (wShape.size() != 2 || x.rank() < 1 || x.shape.back() != wShape[1]) {
            throw OpFailure("linear of " + shapeText(x.shape) + " with weight " + shapeText(wShape));
        }
        const std::int64_t dout = wShape[0];
        const std::int64_t din = wShape[1];
        Shape shape = x.shape;
        shape.back() = dout;
        Tensor out = Tensor::make(x.dtype, shape);
        const std::int64_t rows = x.count() / std::max<std::int64_t>(din, 1);
        Tensor bias;
        if (bias_ != kNoValue) {
            bias = asFloat(c.get(bias_));
            if (bias.count() != dout) {
                throw OpFailure("bias of " + shapeText(bias.shape) + " for " + std::to_string(dout) + " outputs");
            }
        }
        if (!prepared_.empty() && epilogue_.shortcut != kNoValue) {
            const Tensor shortcut = asFloat(c.get(epilogue_.shortcut));
            if (shortcut.count() != out.count()) {
                throw OpFailure("the shortcut added to the output has shape " + shapeText(shortcut.shape) + ", not " + shapeText(out.shape));
            }
            // The shortcut goes into each block while the product's result is still in cache; a
            // scaling in the same pass, an activation before it.
            std::optional<NormalisedRows> normalised;
            if (!epilogue_.norms.empty()) normalised.emplace(c, epilogue_.norms, out, dout);
            const compute::PreparedWeights::Finish finish = shortcutFinish(
                out.f(), shortcut.f(), epilogue_.scale, epilogue_.scale == 1.0f ? finish_ : compute::PreparedWeights::Finish{},
                normalised ? &*normalised : nullptr);
            prepared_.multiply(compute::ThreadPool::shared(), false, rows, 1.0f, x.f(), din,
                               bias_ != kNoValue ? bias.f() : nullptr, out.f(), dout, finish);
            if (normalised) normalised->finish(c, out);
        } else if (!prepared_.empty()) {
            // The product adds the bias as it writes C.
            prepared_.multiply(compute::ThreadPool::shared(), false, rows, 1.0f, x.f(), din,
                               bias_ != kNoValue ? bias.f() : nullptr, out.f(), dout, finish_);
        } else {
            float beta = 0.0f;
            if (bias_ != kNoValue) {
                for (std::int64_t r = 0; r < rows; ++r) {
                    std::memcpy(out.f() + r * dout, bias.f(), static_cast<std::size_t>(dout) * 4);
                }
                beta = 1.0f;
            }
            gemm(false, true, rows, dout, din, 1.0f, x.f(), din, w.f(), din, beta, out.f(), dout);
        }
        c.set(out_, std::move(out));
    }

    const Epilogue* epilogue() const override { return &epilogue_; }

    /// With prepared weights: a feed-forward layer's activation, or a feed-forward module's half
    /// step (its scaling), applied to each block of the result while the product still holds it in
    /// cache; a residual block's sum after that; layer norms of the sum (each of the one before),
    /// whole rows normalised as the product finishes them.
    bool takeEpilogue(const Epilogue& e) override {
        if (prepared_.empty() || e.gatedLinearUnit || !e.channelScale.empty() || e.reluAfterShortcut ||
            (e.activation != Epilogue::Activation::none && e.scale != 1.0f) || (!e.norms.empty() && e.shortcut == kNoValue) ||
            std::any_of(e.norms.begin(), e.norms.end(), [](const RowNormalisation& n) { return n.result == kNoValue; })) {
            return false;
        }
        epilogue_ = e;
        if (e.activation != Epilogue::Activation::none) {
            finish_ = e.activation == Epilogue::Activation::relu ? reluRows : siluRows;
        } else if (e.scale != 1.0f) {
            finish_ = [f = e.scale](float* c, std::int64_t rows, std::int64_t columns, std::int64_t ld) {
                for (std::int64_t i = 0; i < rows; ++i) compute::scaleAndAdd(c + i * ld, c + i * ld, static_cast<std::size_t>(columns), f, 0.0f);
            };
        }
        return true;
    }

    std::optional<PreparedLinear> preparedLinear() const override {
        if (prepared_.empty() || !epilogue_.empty()) return std::nullopt;
        return PreparedLinear{x_, bias_, out_, &prepared_};
    }

private:
    static void reluRows(float* c, std::int64_t rows, std::int64_t columns, std::int64_t ld) {
        for (std::int64_t i = 0; i < rows; ++i) {
            float* row = c + i * ld;
            for (std::int64_t j = 0; j < columns; ++j) row[j] = row[j] > 0.0f ? row[j] : 0.0f;
        }
    }
    static void siluRows(float* c, std::int64_t rows, std::int64_t columns, std::int64_t ld) {
        for (std::int64_t i = 0; i < rows; ++i) compute::vectormath::silu(c + i * ld, c + i * ld, static_cast<std::size_t>(columns));
    }

    ValueRef x_, weight_, bias_, out_;
    Epilogue epilogue_;
    compute::PreparedWeights prepared_;
    compute::PreparedWeights::Finish finish_;  // the epilogue's activation or scaling
    Shape weightShape_;
};

}  // namespace

namespace {

/// matmul of two runtime values. When a select that follows keeps its result only where a mask
/// along the last axis is true (attention's scores over the slots of a key cache, the unfilled
/// ones masked), the columns past the mask's last true entry are left zero, and a key half read in
/// place from its cache is read only up to that slot: a one-token step reads the keys written so
/// far instead of all the cache's slots.
class Matmul : public Operation {
public:
    Matmul(ValueRef x, ValueRef y, ValueRef out, bool tx, bool ty, bool xSwapped, bool ySwapped)
        : x_(x), y_(y), out_(out), tx_(tx), ty_(ty), xSwapped_(xSwapped), ySwapped_(ySwapped) {}

    void run(ExecutionContext& c) override {
        const Tensor& x = c.get(x_);
        const Tensor& y = c.get(y_);
        if (mask_ != kNoValue && !tx_ && ty_ && !xSwapped_ && ySwapped_) {
            const Tensor& mask = c.get(mask_);
            const Tensor xf = asFloat(x), yf = asFloat(y);
            const bool rank4 = xf.rank() == 4 && yf.rank() == 4 && xf.shape[0] == 1 && yf.shape[0] == 1;
            const Tensor x3 = rank4 ? xf.reshaped({xf.shape[1], xf.shape[2], xf.shape[3]}) : xf;
            const Tensor y3 = rank4 ? yf.reshaped({yf.shape[1], yf.shape[2], yf.shape[3]}) : yf;
            if (x3.rank() == 3 && y3.rank() == 3 && x3.shape[0] == y3.shape[0] && mask.rank() >= 1 &&
                mask.count() == mask.shape.back() && mask.count() == y3.shape[1]) {
                Tensor out = swappedProduct(x3, y3, false, true, false, true, keptColumns(mask));
                if (rank4) out = out.reshaped({1, out.shape[0], out.shape[1], out.shape[2]});
                out.dtype = x.isFloat() ? x.dtype : (y.isFloat() ? y.dtype : DType::fp32);
                c.set(out_, std::move(out));
                return;
            }
        }
        c.set(out_, matmul(x, y, tx_, ty_, xSwapped_, ySwapped_));
    }

    bool limitToMask(ValueRef mask) override {
        if (mask_ != kNoValue || mask == kNoValue) return false;
        mask_ = mask;
        return true;
    }

private:
    // One past the mask's last true entry.
    static std::int64_t keptColumns(const Tensor& mask) {
        const Tensor m = mask.isFloat() ? mask.castTo(DType::boolean) : mask;
        for (std::int64_t j = m.count(); j-- > 0;) {
            if (m.i()[j] != 0) return j + 1;
        }
        return 0;
    }

    ValueRef x_, y_, out_;
    bool tx_, ty_, xSwapped_, ySwapped_;
    ValueRef mask_ = kNoValue;
};

// The operations of this family, one named factory each.
struct LinearAlgebraOps {
    static std::unique_ptr<Operation> matmulOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef y = b.input("y");
        const bool tx = b.boolParam("transpose_x", false);
        const bool ty = b.boolParam("transpose_y", false);
        const ValueRef out = b.output(0);
        const bool xSwapped = b.leadingSwapped(x), ySwapped = b.leadingSwapped(y);
        if (!tx && preparesProductWeights(b, y) && b.constantHeader(y).rank() == 2) {
            // A constant matrix on the right: a linear layer written as matmul.
            const Shape shape = b.constantHeader(y).shape;
            const std::int64_t k = ty ? shape[1] : shape[0];
            const std::int64_t n = ty ? shape[0] : shape[1];
            const compute::PreparedWeights prepared = b.prepareWeights(y, shape[0], shape[1], ty);
            return makeOp([=](ExecutionContext& c) {
                const Tensor xv = asFloat(xSwapped ? unswapLeading(c.get(x)) : c.get(x));
                if (xv.rank() < 1 || xv.shape.back() != k) {
                    throw OpFailure("matmul of " + shapeText(xv.shape) + " and " + shapeText(shape) + ": inner sizes differ");
                }
                Shape outShape = xv.shape;
                outShape.back() = n;
                Tensor result = Tensor::make(xv.dtype, outShape);
                gemm(prepared, false, xv.count() / std::max<std::int64_t>(k, 1), 1.0f, xv.f(), k, 0.0f, result.f(), n);
                c.set(out, std::move(result));
            });
        }
        b.noteProduct(x, y, tx, ty);
        return std::make_unique<Matmul>(x, y, out, tx, ty, xSwapped, ySwapped);
    }
    static std::unique_ptr<Operation> einsumOp(OpBuilder& b) {
        const std::vector<ValueRef> values = b.tuple("values");
        const std::string equation = b.stringParam("equation");
        if (values.size() != 2) {
            b.unsupported("only two-operand einsum is supported");
        }
        // The two forms converters emit: "nchw,nwhu->nchu" (rank 4) and "chw,whr->chr" (rank 3):
        // contract a's last axis with b's axis -3, batching over the axes between.
        std::string compact;
        for (char ch : equation) {
            if (ch != ' ') compact += ch;
        }
        const auto arrow = compact.find("->");
        const auto comma = compact.find(',');
        if (arrow == std::string::npos || comma == std::string::npos) {
            b.unsupported("einsum equation '" + equation + "'");
        }
        const std::string a = compact.substr(0, comma);
        const std::string bb = compact.substr(comma + 1, arrow - comma - 1);
        const std::string o = compact.substr(arrow + 2);
        bool ok = false;
        if (a.size() == 4 && bb.size() == 4 && o.size() == 4) {
            ok = bb[0] == a[0] && bb[1] == a[3] && bb[2] == a[2] && o[0] == a[0] && o[1] == a[1] && o[2] == a[2] &&
                 o[3] == bb[3];
        } else if (a.size() == 3 && bb.size() == 3 && o.size() == 3) {
            ok = bb[0] == a[2] && bb[1] == a[1] && o[0] == a[0] && o[1] == a[1] && o[2] == bb[2];
        }
        if (!ok) {
            b.unsupported("einsum equation '" + equation + "'");
        }
        const bool rank4 = a.size() == 4;
        const ValueRef x = values[0];
        const ValueRef y = values[1];
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            // rank 4: a[n,c,h,w], b[n,w,h,u] -> out[n,c,h,u] = matmul(a[n,h,c,w], b[n,h,w,u]) permuted back.
            if (rank4) {
                const Tensor xa = permute(asFloat(c.get(x)), {0, 2, 1, 3});
                const Tensor yb = permute(asFloat(c.get(y)), {0, 2, 1, 3});
                c.set(out, permute(matmul(xa, yb, false, false), {0, 2, 1, 3}));
            } else {
                const Tensor xa = permute(asFloat(c.get(x)), {1, 0, 2});
                const Tensor yb = permute(asFloat(c.get(y)), {1, 0, 2});
                c.set(out, permute(matmul(xa, yb, false, false), {1, 0, 2}));
            }
        });
    }
};

}  // namespace

OpTable linearAlgebraOps() {
    return {
        {"linear", [](OpBuilder& b) { return std::make_unique<Linear>(b); }},
        {"matmul", LinearAlgebraOps::matmulOp},
        {"einsum", LinearAlgebraOps::einsumOp},
    };
}

}  // namespace coreml::mil
