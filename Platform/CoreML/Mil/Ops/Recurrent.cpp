// Recurrent layers (sequence-first x [S, B, I]): lstm (gates i, f, o, z; forward, reverse,
// bidirectional; peepholes; cell clipping), gru (iOS15 form and the reset-after form) and rnn.
// The input projection of all steps is one matrix product; each step adds h·Rᵀ. An lstm over a
// batch runs groups of rows on separate threads instead, projecting a block of steps at a time.

#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include "Platform/Compute/Cpu.hpp"
#include "Platform/Compute/OnCallingThread.hpp"
#include "Platform/Compute/ThreadPool.hpp"
#include "Platform/Compute/VectorMath.hpp"

#include <algorithm>
#include <cmath>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cstring>
#include <functional>

namespace coreml::mil {

namespace {

using Activation = float (*)(float);

float sigmoidF(float v) { return 1.0f / (1.0f + std::exp(-v)); }
float tanhF(float v) { return std::tanh(v); }
float reluF(float v) { return v > 0.0f ? v : 0.0f; }
float linearF(float v) { return v; }
float hardSigmoidF(float v) { return std::min(std::max(0.2f * v + 0.5f, 0.0f), 1.0f); }

Activation activationNamed(OpBuilder& b, const std::string& argument, const std::string& fallback) {
    std::string name = b.stringParam(argument, fallback);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (name == "sigmoid") return sigmoidF;
    if (name == "tanh") return tanhF;
    if (name == "relu") return reluF;
    if (name == "linear") return linearF;
    if (name == "hard_sigmoid") return hardSigmoidF;
    b.unsupported("activation '" + name + "'");
}

/// Recurrent weights from this many entries on (a layer of width 192 and more) are converted for
/// the reduced-precision path. A step of a wide layer is bound by reading its weights, so half
/// the bytes is nearly half the time; smaller layers stay in cache either way, and their states
/// feed back every step, which compounds the rounding of BF16 operands (a voice-activity layer of
/// width 128 drifts by up to 0.1 in probability).
constexpr std::int64_t kPreparedRecurrentMinimum = 1 << 17;

/// A step whose recurrent product has fewer multiply-adds than this runs on one thread: handing
/// it to the pool's workers costs more than it saves (a layer of 128 takes about 4 µs a step
/// either way, and splitting pays clearly only from about a million).
constexpr std::int64_t kStepSplitMinimum = 1 << 18;

/// The two directions of a bidirectional layer run side by side, one thread each, below this:
/// that halves the time, and up to here splitting a step gains at most as much (products of
/// more than a few rows are not split at all below it).
constexpr std::int64_t kSideBySideMaximum = 1 << 21;

#if defined(__x86_64__)
/// C [rows, 16] += A [rows, k]·B [k, 16] for up to six rows, B's rows `ldb` apart: the six rows'
/// sixteen sums stay in registers while B streams past once.
template <int Rows>
__attribute__((target("avx2,fma"))) void stepTile(const float* a, std::int64_t lda, const float* b, std::int64_t ldb, std::int64_t k,
                                                  float* c, std::int64_t ldc) {
    __m256 sum[Rows][2];
#pragma GCC unroll 6
    for (int r = 0; r < Rows; ++r) {
        sum[r][0] = _mm256_loadu_ps(c + r * ldc);
        sum[r][1] = _mm256_loadu_ps(c + r * ldc + 8);
    }
    for (std::int64_t q = 0; q < k; ++q) {
        const __m256 b0 = _mm256_loadu_ps(b + q * ldb), b1 = _mm256_loadu_ps(b + q * ldb + 8);
#pragma GCC unroll 6
        for (int r = 0; r < Rows; ++r) {
            const __m256 v = _mm256_broadcast_ss(a + r * lda + q);
            sum[r][0] = _mm256_fmadd_ps(v, b0, sum[r][0]);
            sum[r][1] = _mm256_fmadd_ps(v, b1, sum[r][1]);
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < Rows; ++r) {
        _mm256_storeu_ps(c + r * ldc, sum[r][0]);
        _mm256_storeu_ps(c + r * ldc + 8, sum[r][1]);
    }
}

bool stepKernelAvailable() {
    return compute::Cpu::features().avx2Fma();
}

/// C [m, n] += A [m, k]·B [k, n] with n a multiple of 16, on this thread: passes of up to six
/// rows (as even as can be: eight rows are two of four) against each sixteen columns of B.
void stepProduct(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b, float* c,
                 std::int64_t ldc) {
    using Tile = void (*)(const float*, std::int64_t, const float*, std::int64_t, std::int64_t, float*, std::int64_t);
    static constexpr Tile tiles[] = {stepTile<1>, stepTile<2>, stepTile<3>, stepTile<4>, stepTile<5>, stepTile<6>};
    const std::int64_t passes = (m + 5) / 6;
    for (std::int64_t p = 0; p < passes; ++p) {
        const std::int64_t r0 = m * p / passes, r1 = m * (p + 1) / passes;
        const Tile tile = tiles[r1 - r0 - 1];
        for (std::int64_t j = 0; j < n; j += 16) tile(a + r0 * lda, lda, b + j, n, k, c + r0 * ldc + j, ldc);
    }
}
#endif

/// A [rows, columns] weight used as Wᵀ in products: converted once at load when it is a large
/// constant the product path prepares, else read from the context every call.
class RecurrentWeight {
public:
    RecurrentWeight() = default;
    RecurrentWeight(OpBuilder& b, ValueRef ref) : ref_(ref) {
        if (ref != kNoValue && preparesWeights(b, ref) && b.constantHeader(ref).rank() == 2 &&
            elementCount(b.constantHeader(ref).shape) >= kPreparedRecurrentMinimum) {
            shape_ = b.constantHeader(ref).shape;
            prepared_ = b.prepareWeights(ref, shape_[0], shape_[1], true);
        }
    }

    /// Keeps Wᵀ of a narrow constant weight, which stays in floats, for `stepMultiply`. A wide
    /// one (in floats only without BF16 units) keeps its step products split over the pool.
    void keepColumns(OpBuilder& b) {
#if defined(__x86_64__)
        if (ref_ == kNoValue || !prepared_.empty() || !b.isConstant(ref_) || !stepKernelAvailable() ||
            elementCount(b.constantHeader(ref_).shape) >= kPreparedRecurrentMinimum) {
            return;
        }
        const Tensor w = asFloat(b.constant(ref_));
        if (w.rank() != 2 || w.shape[0] % 16 != 0) return;
        const std::int64_t rows = w.shape[0], columns = w.shape[1];
        columnRows_ = rows;
        columns_.resize(static_cast<std::size_t>(rows * columns));
        for (std::int64_t i = 0; i < rows; ++i) {
            for (std::int64_t q = 0; q < columns; ++q) columns_[static_cast<std::size_t>(q * rows + i)] = w.f()[i * columns + q];
        }
#else
        (void)b;
#endif
    }

    /// `multiply` for the few rows of one recurrent step, on this thread: from three rows on, a
    /// float weight is read from its kept Wᵀ, where a general product would repack the whole
    /// weight every step. One or two rows are matrix-vector products, whose sums do not wait on
    /// each other as the tile's few do.
    void stepMultiply(ExecutionContext& c, std::int64_t m, const float* a, std::int64_t lda, float* out, std::int64_t ldc) const {
#if defined(__x86_64__)
        if (!columns_.empty() && m >= 3) {
            stepProduct(m, columnRows_, static_cast<std::int64_t>(columns_.size()) / columnRows_, a, lda, columns_.data(), out, ldc);
            return;
        }
#endif
        multiply(c, m, a, lda, 1.0f, out, ldc);
    }
    bool absent() const { return ref_ == kNoValue; }
    /// The weight's shape; reads the constant only when it is not prepared.
    Shape shape(ExecutionContext& c) const { return prepared_.empty() ? asFloat(c.get(ref_)).shape : shape_; }
    /// C [m, rows] = A [m, columns]·Wᵀ + beta·C.
    void multiply(ExecutionContext& c, std::int64_t m, const float* a, std::int64_t lda, float beta, float* out, std::int64_t ldc) const {
        if (!prepared_.empty()) {
            gemm(prepared_, false, m, 1.0f, a, lda, beta, out, ldc);
            return;
        }
        const Tensor w = asFloat(c.get(ref_));
        gemm(false, true, m, w.shape[0], w.shape[1], 1.0f, a, lda, w.f(), w.shape[1], beta, out, ldc);
    }

private:
    ValueRef ref_ = kNoValue;
    Shape shape_;
    compute::PreparedWeights prepared_;
    std::vector<float> columns_;  // Wᵀ [columns, rows]
    std::int64_t columnRows_ = 0;
};

/// Buffers for the input projections, kept by each thread between runs: a fresh one of a megabyte
/// or more is new pages every run, and faulting them in cost more than the layer's arithmetic.
/// `slot` tells apart the buffers one run uses at once (one per direction).
std::vector<float>& projectionBuffer(int slot) {
    thread_local std::vector<float> buffers[2];
    return buffers[slot];
}

/// Hands a projection buffer back; one much larger than a layer of a usual model is freed.
void releaseProjectionBuffer(std::vector<float>& buffer) {
    constexpr std::size_t kKeep = std::size_t{4} << 20;  // floats: 16 MB
    if (buffer.capacity() > kKeep) std::vector<float>().swap(buffer);
}

/// Input projection of every step: [S*B, gates] = x·Wᵀ + bias, into `pre`.
void project(ExecutionContext& c, const Tensor& x, const RecurrentWeight& w, const float* bias, std::int64_t gates,
             std::vector<float>& pre) {
    const std::int64_t rows = x.shape[0] * x.shape[1];
    const std::int64_t in = x.shape[2];
    const Shape shape = w.shape(c);
    if (shape.size() != 2 || shape[0] != gates || shape[1] != in) {
        throw OpFailure("input weight " + shapeText(shape) + " does not fit input " + shapeText(x.shape));
    }
    pre.resize(static_cast<std::size_t>(rows * gates));
    if (bias) {
        for (std::int64_t r = 0; r < rows; ++r) std::memcpy(pre.data() + r * gates, bias, static_cast<std::size_t>(gates) * 4);
    }
    w.multiply(c, rows, x.f(), in, bias ? 1.0f : 0.0f, pre.data(), gates);
}

struct LstmWeights {
    RecurrentWeight wih, whh;
    ValueRef bias = kNoValue, peephole = kNoValue;
};

class Lstm : public Operation {
public:
    explicit Lstm(OpBuilder& b) {
        x_ = b.input("x");
        h0_ = b.input("initial_h");
        c0_ = b.input("initial_c");
        fwd_ = {RecurrentWeight(b, b.input("weight_ih")), RecurrentWeight(b, b.input("weight_hh")), b.optionalInput("bias"),
                b.optionalInput("peephole")};
        direction_ = b.stringParam("direction", std::string("forward"));
        if (direction_ != "forward" && direction_ != "reverse" && direction_ != "bidirectional") b.fail("unknown direction '" + direction_ + "'");
        if (direction_ == "bidirectional") {
            bwd_ = {RecurrentWeight(b, b.input("weight_ih_back")), RecurrentWeight(b, b.input("weight_hh_back")),
                    b.optionalInput("bias_back"), b.optionalInput("peephole_back")};
            bwd_.whh.keepColumns(b);
        }
        fwd_.whh.keepColumns(b);
        outputSequence_ = b.boolParam("output_sequence", false);
        recurrent_ = activationNamed(b, "recurrent_activation", "sigmoid");
        cell_ = activationNamed(b, "cell_activation", "tanh");
        activation_ = activationNamed(b, "activation", "tanh");
        clip_ = b.has("clip") ? b.floatParam("clip") : -1.0f;
        for (std::size_t k = 0; k < 3; ++k) outs_[k] = k < b.outputCount() ? b.output(k) : kNoValue;
    }

    void run(ExecutionContext& c) override {
        const Tensor x = asFloat(c.get(x_));
        if (x.rank() != 3) throw OpFailure("lstm input must be [S, B, I], got " + shapeText(x.shape));
        const std::int64_t steps = x.shape[0], batch = x.shape[1];
        const Shape whhShape = fwd_.whh.shape(c);
        const std::int64_t hidden = whhShape.size() == 2 ? whhShape[1] : 0;
        const int directions = direction_ == "bidirectional" ? 2 : 1;
        const Tensor h0 = asFloat(c.get(h0_));
        const Tensor c0 = asFloat(c.get(c0_));
        if (h0.count() != batch * hidden * directions || c0.count() != batch * hidden * directions) {
            throw OpFailure("initial states " + shapeText(h0.shape) + " and " + shapeText(c0.shape) + " do not fit");
        }
        const std::int64_t dh = hidden * directions;
        Tensor y = Tensor::make(x.dtype, {outputSequence_ ? steps : 1, batch, dh});
        Tensor hOut = Tensor::make(x.dtype, {batch, dh});
        Tensor cOut = Tensor::make(x.dtype, {batch, dh});
        Direction runs[2];
        for (int d = 0; d < directions; ++d) {
            Direction& r = runs[d];
            r.weights = d == 0 ? &fwd_ : &bwd_;
            r.index = d;
            r.reverse = direction_ == "reverse" || d == 1;
            check(c, r, hidden);
        }
        const State state{x, h0, c0, y, hOut, cOut, steps, batch, hidden, directions};
        if (batch > 1 && steps > 1) {
            // The rows of a batch are independent sequences: each thread runs a group of rows of
            // one direction through all steps, projecting its inputs a block of steps at a time.
            // No step waits for other threads, and a block's projection is still in cache when
            // its steps read it.
            const std::int64_t threads = compute::ThreadPool::shared().threads();
            const std::int64_t groups = std::min(batch, std::max<std::int64_t>(1, (threads + directions - 1) / directions));
            compute::ThreadPool::shared().parallelFor(directions * groups, 1, [&](std::size_t begin, std::size_t end) {
                compute::onCallingThread([&] {
                    for (std::size_t task = begin; task < end; ++task) {
                        const auto d = static_cast<std::int64_t>(task) / groups, g = static_cast<std::int64_t>(task) % groups;
                        recurrence(c, runs[d], state, batch * g / groups, batch * (g + 1) / groups);
                    }
                });
            });
        } else {
            for (int d = 0; d < directions; ++d) {
                // The input projection of all steps is one large product that uses the whole pool.
                runs[d].pre = &projectionBuffer(d);
                project(c, x, runs[d].weights->wih, runs[d].bias.buffer ? runs[d].bias.f() : nullptr, 4 * hidden, *runs[d].pre);
            }
            auto recur = [&](int d) { recurrence(c, runs[d], state, 0, batch); };
            const std::int64_t stepWork = batch * 4 * hidden * hidden;
            if (directions == 2 && steps > 1 && stepWork < kSideBySideMaximum) {
                compute::ThreadPool::shared().parallelFor(2, 1, [&](std::size_t begin, std::size_t end) {
                    for (std::size_t d = begin; d < end; ++d) recur(static_cast<int>(d));
                });
            } else if (stepWork < kStepSplitMinimum) {
                compute::onCallingThread([&] {
                    for (int d = 0; d < directions; ++d) recur(d);
                });
            } else {
                for (int d = 0; d < directions; ++d) recur(d);
            }
            for (int d = 0; d < directions; ++d) releaseProjectionBuffer(*runs[d].pre);
        }
        if (outs_[0] != kNoValue) c.set(outs_[0], std::move(y));
        if (outs_[1] != kNoValue) c.set(outs_[1], std::move(hOut));
        if (outs_[2] != kNoValue) c.set(outs_[2], std::move(cOut));
    }

private:
    /// One direction's weights and its input projection of every step.
    struct Direction {
        const LstmWeights* weights = nullptr;
        int index = 0;
        bool reverse = false;
        Tensor bias, peephole;
        std::vector<float>* pre = nullptr;
    };

    void check(ExecutionContext& c, Direction& r, std::int64_t hidden) const {
        const LstmWeights& wt = *r.weights;
        const std::int64_t gates = 4 * hidden;
        const Shape whh = wt.whh.shape(c);
        if (whh.size() != 2 || whh[0] != gates || whh[1] != hidden) throw OpFailure("recurrent weight " + shapeText(whh) + " does not fit");
        if (wt.bias != kNoValue) {
            r.bias = asFloat(c.get(wt.bias));
            if (r.bias.count() != gates) throw OpFailure("bias does not have 4 x hidden entries");
        }
        if (wt.peephole != kNoValue) {
            r.peephole = asFloat(c.get(wt.peephole));
            if (r.peephole.count() != 3 * hidden) throw OpFailure("peephole does not have 3 x hidden entries");
        }
    }

    /// What every direction and group of batch rows reads and writes.
    struct State {
        const Tensor& x;
        const Tensor& h0;
        const Tensor& c0;
        Tensor& y;
        Tensor& hOut;
        Tensor& cOut;
        std::int64_t steps, batch, hidden;
        int directions;
    };

    /// Batch rows times steps of one block of input projections in a grouped run: the block
    /// ([rows, 4 x hidden] floats, 512 KB at a width of 128) stays in the core's cache until its
    /// steps have read it.
    static constexpr std::int64_t kBlockRows = 256;

    /// Runs the steps of one direction for batch rows [first, last); each step adds h·Rᵀ to its
    /// projected rows in place. The projection is `r.pre` when made beforehand for the whole
    /// batch, else made here a block of steps at a time.
    void recurrence(ExecutionContext& c, Direction& r, const State& s, std::int64_t first, std::int64_t last) const {
        const LstmWeights& wt = *r.weights;
        const int d = r.index;
        const std::int64_t hidden = s.hidden, steps = s.steps, batch = s.batch, in = s.x.shape[2];
        const std::int64_t rows = last - first;
        const std::int64_t gates = 4 * hidden, dh = hidden * s.directions;
        const std::size_t rowBytes = static_cast<std::size_t>(hidden) * 4;
        const float* peep = r.peephole.buffer ? r.peephole.f() : nullptr;
        const float* bias = r.bias.buffer ? r.bias.f() : nullptr;
        const bool vectorised = !peep && recurrent_ == sigmoidF && cell_ == tanhF && activation_ == tanhF;
        std::vector<float> h(static_cast<std::size_t>(rows * hidden)), cell(h.size()), squashed(static_cast<std::size_t>(hidden));
        for (std::int64_t b = 0; b < rows; ++b) {
            std::memcpy(h.data() + b * hidden, s.h0.f() + (first + b) * dh + d * hidden, rowBytes);
            std::memcpy(cell.data() + b * hidden, s.c0.f() + (first + b) * dh + d * hidden, rowBytes);
        }
        const bool blocked = r.pre == nullptr;
        const std::int64_t blockSteps = blocked ? std::max<std::int64_t>(1, kBlockRows / rows) : steps;
        std::vector<float> inputs, block;
        if (blocked) {
            const Shape shape = wt.wih.shape(c);
            if (shape.size() != 2 || shape[0] != gates || shape[1] != in) {
                throw OpFailure("input weight " + shapeText(shape) + " does not fit input " + shapeText(s.x.shape));
            }
            inputs.resize(static_cast<std::size_t>(blockSteps * rows * in));
            block.resize(static_cast<std::size_t>(blockSteps * rows * gates));
        }
        for (std::int64_t k0 = 0; k0 < steps; k0 += blockSteps) {
            const std::int64_t k1 = std::min(steps, k0 + blockSteps);
            if (blocked) {
                // This block's input rows in processing order, then their projection plus bias.
                for (std::int64_t k = k0; k < k1; ++k) {
                    const std::int64_t t = r.reverse ? steps - 1 - k : k;
                    std::memcpy(inputs.data() + (k - k0) * rows * in, s.x.f() + (t * batch + first) * in,
                                static_cast<std::size_t>(rows * in) * 4);
                }
                const std::int64_t m = (k1 - k0) * rows;
                for (std::int64_t q = 0; q < m; ++q) {
                    float* row = block.data() + q * gates;
                    if (bias) {
                        std::memcpy(row, bias, static_cast<std::size_t>(gates) * 4);
                    } else {
                        std::fill(row, row + gates, 0.0f);
                    }
                }
                wt.wih.multiply(c, m, inputs.data(), in, 1.0f, block.data(), gates);
            }
            for (std::int64_t k = k0; k < k1; ++k) {
                const std::int64_t t = r.reverse ? steps - 1 - k : k;
                float* g = blocked ? block.data() + (k - k0) * rows * gates : r.pre->data() + t * batch * gates;
                wt.whh.stepMultiply(c, rows, h.data(), hidden, g, gates);
                for (std::int64_t b = 0; b < rows; ++b) {
                    cellStep(g + b * gates, cell.data() + b * hidden, h.data() + b * hidden, squashed.data(), peep, hidden, vectorised);
                }
                if (outputSequence_) {
                    // Forward and reverse runs alone keep processing order; the bidirectional
                    // output aligns both halves to input time.
                    const std::int64_t row = s.directions == 2 ? t : k;
                    for (std::int64_t b = 0; b < rows; ++b) {
                        std::memcpy(s.y.f() + (row * batch + first + b) * dh + d * hidden, h.data() + b * hidden, rowBytes);
                    }
                }
            }
        }
        for (std::int64_t b = 0; b < rows; ++b) {
            const std::int64_t at = (first + b) * dh + d * hidden;
            std::memcpy(s.hOut.f() + at, h.data() + b * hidden, rowBytes);
            std::memcpy(s.cOut.f() + at, cell.data() + b * hidden, rowBytes);
            if (!outputSequence_) std::memcpy(s.y.f() + at, h.data() + b * hidden, rowBytes);
        }
    }

    /// One batch row's step from its gate pre-activations `gb` (i, f, o, z): updates the cell
    /// `cb` and the output `hb`.
    void cellStep(float* gb, float* cb, float* hb, float* squashed, const float* peep, std::int64_t hidden, bool vectorised) const {
        if (vectorised) {
            // Gates i, f, o are one contiguous run of sigmoids, z the tanh after them.
            compute::vectormath::sigmoid(gb, gb, static_cast<std::size_t>(3 * hidden));
            compute::vectormath::tanh(gb + 3 * hidden, gb + 3 * hidden, static_cast<std::size_t>(hidden));
            for (std::int64_t j = 0; j < hidden; ++j) {
                float cj = gb[hidden + j] * cb[j] + gb[j] * gb[3 * hidden + j];
                if (clip_ > 0.0f) cj = std::min(std::max(cj, -clip_), clip_);
                cb[j] = cj;
            }
            compute::vectormath::tanh(cb, squashed, static_cast<std::size_t>(hidden));
            for (std::int64_t j = 0; j < hidden; ++j) hb[j] = gb[2 * hidden + j] * squashed[j];
            return;
        }
        for (std::int64_t j = 0; j < hidden; ++j) {
            float& cj = cb[j];
            float gi = gb[j], gf = gb[hidden + j], go = gb[2 * hidden + j], gz = gb[3 * hidden + j];
            if (peep) {
                gi += peep[j] * cj;
                gf += peep[hidden + j] * cj;
            }
            const float i = recurrent_(gi), f = recurrent_(gf), z = cell_(gz);
            cj = f * cj + i * z;
            if (clip_ > 0.0f) cj = std::min(std::max(cj, -clip_), clip_);
            if (peep) go += peep[2 * hidden + j] * cj;
            const float o = recurrent_(go);
            hb[j] = o * activation_(cj);
        }
    }

    ValueRef x_, h0_, c0_;
    LstmWeights fwd_, bwd_;
    std::string direction_;
    bool outputSequence_ = false;
    Activation recurrent_ = sigmoidF, cell_ = tanhF, activation_ = tanhF;
    float clip_ = -1.0f;
    ValueRef outs_[3] = {kNoValue, kNoValue, kNoValue};
};

/// gru (gates r, o, z) and rnn: one direction (forward or reverse).
class SimpleRecurrent : public Operation {
public:
    SimpleRecurrent(OpBuilder& b, bool gru) : gru_(gru) {
        x_ = b.input("x");
        h0_ = b.input("initial_h");
        wih_ = RecurrentWeight(b, b.input("weight_ih"));
        bias_ = b.optionalInput("bias");
        inputBias_ = gru ? b.optionalInput("input_bias") : kNoValue;
        resetAfter_ = gru && b.boolParam("reset_after", false);
        // The reset-before gru reads single recurrent weights inside its candidate sum.
        whhRef_ = b.input("weight_hh");
        whh_ = gru && !resetAfter_ ? RecurrentWeight() : RecurrentWeight(b, whhRef_);
        const std::string direction = b.stringParam("direction", std::string("forward"));
        if (direction != "forward" && direction != "reverse") b.unsupported("direction '" + direction + "'");
        reverse_ = direction == "reverse";
        outputSequence_ = b.boolParam("output_sequence", false);
        activation_ = activationNamed(b, "activation", "tanh");
        recurrent_ = gru ? activationNamed(b, "recurrent_activation", "sigmoid") : sigmoidF;
        yOut_ = b.output(0);
        hOut_ = b.outputCount() > 1 ? b.output(1) : kNoValue;
    }

    void run(ExecutionContext& c) override {
        const Tensor x = asFloat(c.get(x_));
        if (x.rank() != 3) throw OpFailure("input must be [S, B, I], got " + shapeText(x.shape));
        const std::int64_t steps = x.shape[0], batch = x.shape[1];
        const Tensor whh = whh_.absent() ? asFloat(c.get(whhRef_)) : Tensor{};
        const Shape whhShape = whh_.absent() ? whh.shape : whh_.shape(c);
        const std::int64_t hidden = whhShape.size() == 2 ? whhShape[1] : 0;
        const std::int64_t gates = (gru_ ? 3 : 1) * hidden;
        if (whhShape.size() != 2 || whhShape[0] != gates) throw OpFailure("recurrent weight " + shapeText(whhShape) + " does not fit");
        const Tensor h0 = asFloat(c.get(h0_));
        if (h0.count() != batch * hidden) throw OpFailure("initial_h does not fit");
        Tensor bias, inBias;
        if (bias_ != kNoValue) {
            bias = asFloat(c.get(bias_));
            if (bias.count() != gates) throw OpFailure("bias does not fit");
        }
        if (inputBias_ != kNoValue) {
            inBias = asFloat(c.get(inputBias_));
            if (inBias.count() != gates) throw OpFailure("input_bias does not fit");
        }
        // iOS15 gru and rnn add the bias to the input side; the reset-after form keeps the
        // recurrent bias inside the reset product.
        const float* inputSideBias = resetAfter_ ? (inBias.buffer ? inBias.f() : nullptr) : (bias.buffer ? bias.f() : nullptr);
        std::vector<float>& pre = projectionBuffer(0);
        project(c, x, wih_, inputSideBias, gates, pre);
        std::vector<float> h(h0.f(), h0.f() + batch * hidden);
        std::vector<float> rec(static_cast<std::size_t>(batch * gates));
        std::vector<float> next(static_cast<std::size_t>(hidden));
        Tensor y = Tensor::make(x.dtype, {outputSequence_ ? steps : 1, batch, hidden});
        auto run = [&] {
            for (std::int64_t k = 0; k < steps; ++k) {
                const std::int64_t t = reverse_ ? steps - 1 - k : k;
                const float* p = pre.data() + t * batch * gates;
                if (!gru_) {
                    whh_.multiply(c, batch, h.data(), hidden, 0.0f, rec.data(), hidden);
                    for (std::int64_t i = 0; i < batch * hidden; ++i) h[static_cast<std::size_t>(i)] = activation_(p[i] + rec[static_cast<std::size_t>(i)]);
                } else {
                    // Gate blocks: r (reset), o (candidate), z (update).
                    if (whh_.absent()) {
                        gemm(false, true, batch, gates, hidden, 1.0f, h.data(), hidden, whh.f(), hidden, 0.0f, rec.data(), gates);
                    } else {
                        whh_.multiply(c, batch, h.data(), hidden, 0.0f, rec.data(), gates);
                    }
                    for (std::int64_t b = 0; b < batch; ++b) {
                        const float* pb = p + b * gates;
                        const float* rb = rec.data() + b * gates;
                        for (std::int64_t j = 0; j < hidden; ++j) {
                            const float hb = resetAfter_ && bias.buffer ? 1.0f : 0.0f;
                            const float r = recurrent_(pb[j] + rb[j] + hb * bias.f()[j]);
                            const float z = recurrent_(pb[2 * hidden + j] + rb[2 * hidden + j] + hb * bias.f()[2 * hidden + j]);
                            float candidate;
                            if (resetAfter_) {
                                candidate = activation_(pb[hidden + j] + r * (rb[hidden + j] + hb * bias.f()[hidden + j]));
                            } else {
                                // Reset applied before the recurrent product: o = act(W x + R (r ⊙ h) + b).
                                float acc = 0.0f;
                                for (std::int64_t q = 0; q < hidden; ++q) {
                                    const float rq = recurrent_(pb[q] + rb[q]);
                                    acc += whh.f()[(hidden + j) * hidden + q] * rq * h[static_cast<std::size_t>(b * hidden + q)];
                                }
                                candidate = activation_(pb[hidden + j] + acc);
                            }
                            next[static_cast<std::size_t>(j)] = (1.0f - z) * candidate + z * h[static_cast<std::size_t>(b * hidden + j)];
                        }
                        std::memcpy(h.data() + b * hidden, next.data(), static_cast<std::size_t>(hidden) * 4);
                    }
                }
                if (outputSequence_) std::memcpy(y.f() + k * batch * hidden, h.data(), static_cast<std::size_t>(batch * hidden) * 4);
            }
        };
        // Narrow steps run on this thread: handing each to the pool's workers costs more.
        if (batch * gates * hidden < kStepSplitMinimum) {
            compute::onCallingThread(run);
        } else {
            run();
        }
        if (!outputSequence_) std::memcpy(y.f(), h.data(), static_cast<std::size_t>(batch * hidden) * 4);
        releaseProjectionBuffer(pre);
        c.set(yOut_, std::move(y));
        if (hOut_ != kNoValue) {
            Tensor hn = Tensor::make(x.dtype, {batch, hidden});
            std::memcpy(hn.f(), h.data(), static_cast<std::size_t>(batch * hidden) * 4);
            c.set(hOut_, std::move(hn));
        }
    }

private:
    bool gru_;
    ValueRef x_, h0_, whhRef_, bias_, inputBias_, yOut_, hOut_;
    RecurrentWeight wih_, whh_;
    bool resetAfter_ = false, reverse_ = false, outputSequence_ = false;
    Activation activation_ = tanhF, recurrent_ = sigmoidF;
};

}  // namespace

OpTable recurrentOps() {
    return {
        {"lstm", [](OpBuilder& b) { return std::make_unique<Lstm>(b); }},
        {"gru", [](OpBuilder& b) { return std::make_unique<SimpleRecurrent>(b, true); }},
        {"rnn", [](OpBuilder& b) { return std::make_unique<SimpleRecurrent>(b, false); }},
    };
}

}  // namespace coreml::mil
