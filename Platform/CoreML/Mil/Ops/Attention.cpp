// scaled_dot_product_attention: softmax(Q·Kᵀ/√E + mask)·V over the last axis, batch axes
// broadcast; a boolean mask keeps positions where it is true.

#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include "Platform/Compute/BatchedProduct.hpp"

#include <cmath>
#include <limits>

namespace coreml::mil {

namespace {

Tensor attention(const Tensor& q0, const Tensor& k0, const Tensor& v0, const Tensor* mask) {
    const Tensor q = asFloat(q0), k = asFloat(k0), v = asFloat(v0);
    if (q.rank() < 3 || k.rank() != q.rank() || v.rank() != q.rank()) throw OpFailure("query, key and value need the same rank, 3 or more");
    const std::size_t r = q.shape.size();
    const std::int64_t L = q.shape[r - 2], E = q.shape[r - 1], S = k.shape[r - 2], EV = v.shape[r - 1];
    if (k.shape[r - 1] != E || v.shape[r - 2] != S) {
        throw OpFailure("key " + shapeText(k.shape) + " and value " + shapeText(v.shape) + " do not fit query " + shapeText(q.shape));
    }
    const Shape qb(q.shape.begin(), q.shape.end() - 2), kb(k.shape.begin(), k.shape.end() - 2), vb(v.shape.begin(), v.shape.end() - 2);
    const Shape batch = broadcastShapes({qb, kb, vb});
    Shape outShape = batch;
    outShape.push_back(L);
    outShape.push_back(EV);
    Tensor out = Tensor::make(q0.dtype, outShape);
    Shape scoreShape = batch;
    scoreShape.push_back(L);
    scoreShape.push_back(S);
    Tensor m;
    std::vector<std::int64_t> maskStrides;
    if (mask) {
        m = *mask;
        if (broadcastShapes({m.shape, scoreShape}) != scoreShape) {
            throw OpFailure("attention mask does not broadcast to the scores");
        }
        maskStrides = broadcastStrides(m.shape, scoreShape);
    }
    const auto qs = broadcastStrides(qb, batch), ks = broadcastStrides(kb, batch), vs = broadcastStrides(vb, batch);
    const std::int64_t batches = elementCount(batch);
    const float scale = 1.0f / std::sqrt(static_cast<float>(E));
    compute::ThreadPool& pool = compute::ThreadPool::shared();
    // Heads in parallel, each with its own scores, when there are enough of them to share out;
    // the products inside then run on the head's thread, else on the whole pool.
    auto heads = [&](std::int64_t first, std::int64_t last) {
        std::vector<float> scores(static_cast<std::size_t>(L * S));
        for (std::int64_t bIndex = first; bIndex < last; ++bIndex) {
            std::int64_t rest = bIndex, qo = 0, ko = 0, vo = 0, mo = 0;
            for (std::size_t d = batch.size(); d-- > 0;) {
                const std::int64_t i = rest % batch[d];
                rest /= batch[d];
                qo += i * qs[d];
                ko += i * ks[d];
                vo += i * vs[d];
                if (mask) mo += i * maskStrides[d];
            }
            // Outside a loop over heads these use the whole pool, inside one the head's thread.
            compute::batchedProduct(pool, 1, L, S, E, scale, {q.f() + qo * L * E, E, 0, false},
                                    {k.f() + ko * S * E, E, 0, true}, 0.0f, scores.data(), S, 0);
            if (mask) {
                const std::int64_t sl = maskStrides[batch.size()], ss = maskStrides[batch.size() + 1];
                for (std::int64_t i = 0; i < L; ++i) {
                    for (std::int64_t j = 0; j < S; ++j) {
                        const std::int64_t at = mo + i * sl + j * ss;
                        float& s = scores[static_cast<std::size_t>(i * S + j)];
                        if (m.isFloat()) s += m.f()[at];
                        else if (m.i()[at] == 0) s = -std::numeric_limits<float>::infinity();
                    }
                }
            }
            softmaxInPlace(scores.data(), L, S, 1);
            compute::batchedProduct(pool, 1, L, EV, S, 1.0f, {scores.data(), S, 0, false}, {v.f() + vo * S * EV, EV, 0, false},
                                    0.0f, out.f() + bIndex * L * EV, EV, 0);
        }
    };
    if (batches >= 4) {
        parallelFor(batches, 1, heads);
    } else {
        heads(0, batches);
    }
    return out;
}

}  // namespace

namespace {

// The operations of this family, one named factory each.
struct AttentionOps {
    static std::unique_ptr<Operation> scaledDotProductAttentionOp(OpBuilder& b) {
        const ValueRef q = b.input("query");
        const ValueRef k = b.input("key");
        const ValueRef v = b.input("value");
        const ValueRef mask = b.optionalInput("attn_mask");
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            c.set(out, attention(c.get(q), c.get(k), c.get(v), mask == kNoValue ? nullptr : &c.get(mask)));
        });
    }
};

}  // namespace

OpTable attentionOps() {
    return {
        {"scaled_dot_product_attention", AttentionOps::scaledDotProductAttentionOp},
    };
}

}  // namespace coreml::mil
