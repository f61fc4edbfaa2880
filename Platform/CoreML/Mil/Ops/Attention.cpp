// scaled_dot_product_attention: softmax(Q·Kᵀ/√E + mask)·V over the last axis, batch axes
// broadcast; a boolean mask keeps positions where it is true.

#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include "Platform/Compute/BatchedProduct.hpp"
#include "Platform/Compute/Bfloat16Attention.hpp"
#include "Platform/Compute/RowKernels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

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

// Row i of matrix b of an operand, wherever its storage puts it.
struct OperandView {
    const float* data = nullptr;
    std::int64_t batchStride = 0, rowStride = 0;
    const float* row(std::int64_t b, std::int64_t i) const { return data + b * batchStride + i * rowStride; }
};

OperandView viewOf(const Tensor& t, bool swapped, std::int64_t batches, std::int64_t rows, std::int64_t columns,
                   const char* what) {
    if (!t.isFloat() || t.count() != batches * rows * columns) {
        throw OpFailure(std::string(what) + " " + shapeText(t.shape) + " does not fit attention over " + std::to_string(batches) +
                        " heads of " + std::to_string(rows) + " x " + std::to_string(columns));
    }
    return swapped ? OperandView{t.f(), columns, batches * columns} : OperandView{t.f(), rows * columns, columns};
}

// body(task) for tasks [0, count) of a few microseconds each, on the pool: each thread takes its own
// stretch of consecutive tasks one at a time (neighbouring tasks share operands in its cache),
// then the rest of the others' stretches. The threads end within one task of each other, where
// the pool's own chunks (four a thread) could leave a quarter of a share to wait for.
template <class Body>
void parallelTasks(std::int64_t count, const Body& body) {
    struct alignas(64) Stretch {
        std::atomic<std::int64_t> next{0};
        std::int64_t end = 0;
    };
    const std::int64_t parts = std::min<std::int64_t>(count, compute::ThreadPool::shared().threads());
    std::vector<Stretch> stretches(static_cast<std::size_t>(std::max<std::int64_t>(parts, 1)));
    for (std::int64_t k = 0; k < parts; ++k) {
        stretches[static_cast<std::size_t>(k)].next.store(count * k / parts, std::memory_order_relaxed);
        stretches[static_cast<std::size_t>(k)].end = count * (k + 1) / parts;
    }
    parallelFor(parts, 1, [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t k = first; k < last; ++k) {
            for (std::int64_t step = 0; step < parts; ++step) {
                Stretch& stretch = stretches[static_cast<std::size_t>((k + step) % parts)];
                for (std::int64_t task = stretch.next.fetch_add(1, std::memory_order_relaxed); task < stretch.end;
                     task = stretch.next.fetch_add(1, std::memory_order_relaxed)) {
                    body(task);
                }
            }
        }
    });
}

class MergedAttentionOp : public Operation {
public:
    explicit MergedAttentionOp(MergedAttention plan) : p_(std::move(plan)) {}

    void run(ExecutionContext& c) override {
        const bool positional = p_.positionQuery.ref != kNoValue;
        const Tensor q = asFloat(c.get(p_.query.ref)), k = asFloat(c.get(p_.key.ref)), v = asFloat(c.get(p_.value.ref));
        const std::int64_t B = p_.batches, T = p_.rows, S = p_.keys, E = p_.depth, EV = p_.valueDepth, P = p_.positionRows;
        const OperandView qv = viewOf(q, p_.query.swapped, B, T, E, "query");
        const OperandView kv = viewOf(k, p_.key.swapped, B, S, E, "key");
        const OperandView vv = viewOf(v, p_.value.swapped, B, S, EV, "value");
        Tensor pq, pos;
        OperandView pqv, posv;
        if (positional) {
            pq = asFloat(c.get(p_.positionQuery.ref));
            pos = asFloat(c.get(p_.positions.ref));
            pqv = viewOf(pq, p_.positionQuery.swapped, B, T, E, "position query");
            posv = viewOf(pos, p_.positions.swapped, B, P, E, "positions");
        }
        Tensor out = Tensor::make(p_.outType, p_.outShape);
        // BF16 where the separate products would use it (batchedProduct's rule) and the processor
        // has the kernel's instructions; else fp32 products.
        const bool reduced = compute::reducedPrecisionProducts() && compute::Bfloat16Attention::available() && T >= 16 && S >= 16 &&
                             E >= 16 && EV >= 16 && static_cast<double>(T) * static_cast<double>(S) * static_cast<double>(E) >= (1 << 18);
        if (reduced) {
            attendInTiles(qv, kv, vv, pqv, posv, out);
            c.set(p_.out, std::move(out));
            return;
        }
        // Blocks of about a hundred query rows of even size: fewer rows make each product pay
        // more for its call than it computes, more widen the band of position scores a block
        // needs (its rows plus the keys, less one) and leave too few tasks to share out (at
        // least two a thread).
        compute::ThreadPool& pool = compute::ThreadPool::shared();
        const std::int64_t wanted = std::min(T, std::max((T + 111) / 112, (2 * static_cast<std::int64_t>(pool.threads()) + B - 1) / B));
        const std::int64_t blockRows = (T + wanted - 1) / wanted;
        const std::int64_t blocks = (T + blockRows - 1) / blockRows;
        parallelFor(B * blocks, 1, [&](std::int64_t first, std::int64_t last) {
            thread_local std::vector<float> scores, band, biased;
            // Rows [i0, i0 + rows) of matrix b of a query operand with its bias added, where the
            // product reads them (returned with their row stride).
            const auto queryRows = [&](const OperandView& view, const std::vector<float>& bias, std::int64_t b, std::int64_t i0,
                                       std::int64_t rows) -> std::pair<const float*, std::int64_t> {
                if (bias.empty()) return {view.row(b, i0), view.rowStride};
                biased.resize(static_cast<std::size_t>(rows * E));
                const float* add = bias.data() + b * E;
                for (std::int64_t i = 0; i < rows; ++i) {
                    const float* from = view.row(b, i0 + i);
                    float* to = biased.data() + i * E;
#pragma GCC ivdep
                    for (std::int64_t e = 0; e < E; ++e) to[e] = from[e] + add[e];
                }
                return {biased.data(), E};
            };
            for (std::int64_t task = first; task < last; ++task) {
                const std::int64_t b = task / blocks, i0 = (task % blocks) * blockRows;
                const std::int64_t rows = std::min(blockRows, T - i0);
                scores.resize(static_cast<std::size_t>(rows * S));
                const auto query = queryRows(qv, p_.query.bias, b, i0, rows);
                compute::matrixProduct(pool, false, true, rows, S, E, 1.0f, query.first, query.second, kv.row(b, 0), kv.rowStride, 0.0f,
                                       scores.data(), S);
                if (positional) {
                    const std::int64_t* columns = p_.shiftColumns.data() + b * T + i0;
                    const std::int64_t low = *std::min_element(columns, columns + rows);
                    const std::int64_t width = *std::max_element(columns, columns + rows) - low + S;
                    band.resize(static_cast<std::size_t>(rows * width));
                    const auto positionQuery = queryRows(pqv, p_.positionQuery.bias, b, i0, rows);
                    compute::matrixProduct(pool, false, true, rows, width, E, 1.0f, positionQuery.first, positionQuery.second,
                                           posv.row(b, low), posv.rowStride, 0.0f, band.data(), width);
                    for (std::int64_t i = 0; i < rows; ++i) {
                        float* to = scores.data() + i * S;
                        const float* from = band.data() + i * width + (columns[i] - low);
#pragma GCC ivdep
                        for (std::int64_t j = 0; j < S; ++j) to[j] += from[j];
                    }
                }
                for (std::int64_t i = 0; i < rows; ++i) {
                    compute::rows::softmax(scores.data() + i * S, S, p_.scale);
                }
                // Heads merged back ([rows, batches, valueDepth]): rows B * EV apart.
                const std::int64_t ldOut = p_.outSwapped ? B * EV : EV;
                float* target = out.f() + (p_.outSwapped ? i0 * B * EV + b * EV : (b * T + i0) * EV);
                compute::matrixProduct(pool, false, false, rows, EV, S, 1.0f, scores.data(), S, vv.row(b, 0), vv.rowStride, 0.0f,
                                       target, ldOut);
            }
        });
        c.set(p_.out, std::move(out));
    }

private:
    // The BF16 kernel: keys, values and positions packed once, then tiles of a few query rows of
    // one head each, with scores, softmax and the second product in the tile's thread's cache.
    void attendInTiles(const OperandView& qv, const OperandView& kv, const OperandView& vv, const OperandView& pqv,
                       const OperandView& posv, Tensor& out) {
        using Kernel = compute::Bfloat16Attention;
        const bool positional = p_.positionQuery.ref != kNoValue;
        const std::int64_t B = p_.batches, T = p_.rows, S = p_.keys, E = p_.depth, EV = p_.valueDepth, P = p_.positionRows;
        const std::int64_t keySize = Kernel::keySize(S, E), valueSize = Kernel::valueSize(S, EV), positionSize = Kernel::keySize(P, E);
        const std::int64_t keyChunks = Kernel::keyChunks(S), valueChunks = Kernel::valueChunks(S), positionChunks = Kernel::keyChunks(P);
        const bool constantPositions = positional && p_.positions.ref < 0;
        if (constantPositions) {
            // Constant positions (a table through its projection): packed once.
            std::call_once(positionsConverted_, [&] {
                constantPositions_.resize(static_cast<std::size_t>(B * positionSize));
                parallelFor(B * positionChunks, 1, [&](std::int64_t first, std::int64_t last) {
                    for (std::int64_t task = first; task < last; ++task) {
                        const std::int64_t b = task / positionChunks;
                        Kernel::packKeys(posv.row(b, 0), posv.rowStride, P, E, task % positionChunks,
                                         constantPositions_.data() + b * positionSize);
                    }
                });
            });
        }
        // The calling thread's buffers, kept from call to call (the loops' bodies name them
        // through these references: a thread-local named there would be the worker's own).
        thread_local std::vector<std::uint16_t> keyBuffer, valueBuffer, positionBuffer;
        std::vector<std::uint16_t>& keys = keyBuffer;
        std::vector<std::uint16_t>& values = valueBuffer;
        std::vector<std::uint16_t>& positions = positionBuffer;
        keys.resize(static_cast<std::size_t>(B * keySize));
        values.resize(static_cast<std::size_t>(B * valueSize));
        const bool packPositions = positional && !constantPositions;
        if (packPositions) positions.resize(static_cast<std::size_t>(B * positionSize));
        const std::int64_t chunks = keyChunks + (packPositions ? positionChunks : 0);
        parallelFor(B * chunks, 1, [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t task = first; task < last; ++task) {
                const std::int64_t b = task / chunks, chunk = task % chunks;
                if (chunk < keyChunks) {
                    Kernel::packKeys(kv.row(b, 0), kv.rowStride, S, E, chunk, keys.data() + b * keySize);
                    if (chunk < valueChunks) {
                        Kernel::packValues(vv.row(b, 0), vv.rowStride, S, EV, chunk, values.data() + b * valueSize);
                    }
                } else {
                    Kernel::packKeys(posv.row(b, 0), posv.rowStride, P, E, chunk - keyChunks,
                                     positions.data() + b * positionSize);
                }
            }
        });
        const std::uint16_t* packedPositions = constantPositions ? constantPositions_.data() : positions.data();
        const std::int64_t tiles = (T + Kernel::kTileRows - 1) / Kernel::kTileRows;
        const std::int64_t outStride = p_.outSwapped ? B * EV : EV;
        parallelTasks(B * tiles, [&](std::int64_t task) {
            {
                const std::int64_t b = task / tiles, i0 = (task % tiles) * Kernel::kTileRows;
                Kernel::Tile t;
                t.rows = std::min(Kernel::kTileRows, T - i0);
                t.keys = S;
                t.depth = E;
                t.valueDepth = EV;
                t.query = qv.row(b, i0);
                t.queryStride = qv.rowStride;
                t.queryBias = p_.query.bias.empty() ? nullptr : p_.query.bias.data() + b * E;
                t.packedKeys = keys.data() + b * keySize;
                t.packedValues = values.data() + b * valueSize;
                if (positional) {
                    t.positionQuery = pqv.row(b, i0);
                    t.positionQueryStride = pqv.rowStride;
                    t.positionBias = p_.positionQuery.bias.empty() ? nullptr : p_.positionQuery.bias.data() + b * E;
                    t.packedPositions = packedPositions + b * positionSize;
                    t.shift = p_.shiftColumns.data() + b * T + i0;
                }
                t.scale = p_.scale;
                t.out = out.f() + (p_.outSwapped ? i0 * B * EV + b * EV : (b * T + i0) * EV);
                t.outStride = outStride;
                // The next tile's query rows, asked for while this one is computed.
                if ((task + 1) % tiles != 0) {
                    for (std::int64_t r = 0; r < Kernel::kTileRows && i0 + Kernel::kTileRows + r < T; ++r) {
                        for (std::int64_t e = 0; e < E; e += 16) {
                            __builtin_prefetch(qv.row(b, i0 + Kernel::kTileRows + r) + e);
                            if (positional) __builtin_prefetch(pqv.row(b, i0 + Kernel::kTileRows + r) + e);
                        }
                    }
                }
                Kernel::attend(t);
            }
        });
    }

    const MergedAttention p_;
    std::once_flag positionsConverted_;
    std::vector<std::uint16_t> constantPositions_;
};

}  // namespace

std::unique_ptr<Operation> makeMergedAttention(MergedAttention plan) {
    return std::make_unique<MergedAttentionOp>(std::move(plan));
}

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
