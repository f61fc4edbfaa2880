// Elementwise operations: binary arithmetic and comparisons with NumPy broadcasting, unary
// functions, activations, cast, clip and select.

#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include "Platform/Compute/VectorMath.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace coreml::mil {

namespace {

/// Calls fn(outOffset, aOffset, bOffset, n, aStep, bStep) for every innermost row of a
/// two-input broadcast.
template <typename Fn>
void forEachRow2(const Shape& out, const std::vector<std::int64_t>& sa, const std::vector<std::int64_t>& sb, Fn fn) {
    const std::size_t rank = out.size();
    const std::int64_t total = elementCount(out);
    if (total == 0) {
        return;
    }
    if (rank == 0) {
        fn(0, 0, 0, 1, 0, 0);
        return;
    }
    const std::int64_t n = out[rank - 1];
    const std::int64_t rows = total / n;
    parallelFor(rows, std::max<std::int64_t>(1, 32768 / std::max<std::int64_t>(n, 1)), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            std::int64_t rest = r;
            std::int64_t oa = 0;
            std::int64_t ob = 0;
            for (std::size_t d = rank - 1; d-- > 0;) {
                const std::int64_t i = rest % out[d];
                rest /= out[d];
                oa += i * sa[d];
                ob += i * sb[d];
            }
            fn(r * n, oa, ob, n, sa[rank - 1], sb[rank - 1]);
        }
    });
}

template <typename A, typename B, typename O, typename F>
void binaryLoop(const Shape& outShape, const Shape& as, const Shape& bs, const A* pa, const B* pb, O* po, F f) {
    const std::int64_t total = elementCount(outShape);
    if (as == outShape && bs == outShape) {
        // The result may be written over an input (same positions): no dependence between steps.
        parallelFor(total, 32768, [&](std::int64_t b, std::int64_t e) {
#pragma GCC ivdep
            for (std::int64_t k = b; k < e; ++k) po[k] = f(pa[k], pb[k]);
        });
        return;
    }
    if (as == outShape && elementCount(bs) == 1) {
        const B v = pb[0];
        parallelFor(total, 32768, [&](std::int64_t b, std::int64_t e) {
#pragma GCC ivdep
            for (std::int64_t k = b; k < e; ++k) po[k] = f(pa[k], v);
        });
        return;
    }
    if (bs == outShape && elementCount(as) == 1) {
        const A v = pa[0];
        parallelFor(total, 32768, [&](std::int64_t b, std::int64_t e) {
#pragma GCC ivdep
            for (std::int64_t k = b; k < e; ++k) po[k] = f(v, pb[k]);
        });
        return;
    }
    const auto sa = broadcastStrides(as, outShape);
    const auto sb = broadcastStrides(bs, outShape);
    forEachRow2(outShape, sa, sb, [&](std::int64_t o, std::int64_t oa, std::int64_t ob, std::int64_t n, std::int64_t da, std::int64_t db) {
        O* out = po + o;
        const A* x = pa + oa;
        const B* y = pb + ob;
        if (da == 1 && db == 1) {
#pragma GCC ivdep
            for (std::int64_t j = 0; j < n; ++j) out[j] = f(x[j], y[j]);
        } else if (da == 1 && db == 0) {
            const B v = y[0];
#pragma GCC ivdep
            for (std::int64_t j = 0; j < n; ++j) out[j] = f(x[j], v);
        } else if (da == 0 && db == 1) {
            const A v = x[0];
#pragma GCC ivdep
            for (std::int64_t j = 0; j < n; ++j) out[j] = f(v, y[j]);
        } else {
            for (std::int64_t j = 0; j < n; ++j) out[j] = f(x[j * da], y[j * db]);
        }
    });
}

enum class Binary {
    add, sub, mul, realDiv, pow, maximum, minimum, floorDiv, mod,
    equal, notEqual, less, lessEqual, greater, greaterEqual,
    logicalAnd, logicalOr, logicalXor,
};

bool isComparison(Binary k) { return k >= Binary::equal; }

std::int32_t floorDivInt(std::int32_t a, std::int32_t b) {
    if (b == 0) {
        return 0;
    }
    std::int32_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

std::int32_t modInt(std::int32_t a, std::int32_t b) {
    if (b == 0) {
        return 0;
    }
    std::int32_t r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) {
        r += b;
    }
    return r;
}

/// `spareA` and `spareB` (possibly empty) are inputs whose storage the float result may take
/// (see elementwiseResult): one of them is used when its shape is the result's.
Tensor evalBinary(Binary kind, const Tensor& a0, const Tensor& b0, Tensor spareA = {}, Tensor spareB = {}) {
    if (a0.isString() || b0.isString()) {
        throw OpFailure("strings are not numbers");
    }
    const Shape out = broadcastShapes({a0.shape, b0.shape});
    const bool useFloat = a0.isFloat() || b0.isFloat() || kind == Binary::realDiv || kind == Binary::pow;
    if (useFloat && kind < Binary::logicalAnd) {
        const Tensor a = asFloat(a0);
        const Tensor b = asFloat(b0);
        const DType resultType = a0.isFloat() ? a0.dtype : (b0.isFloat() ? b0.dtype : DType::fp32);
        if (isComparison(kind)) {
            Tensor r = Tensor::make(DType::boolean, out);
            auto cmp = [&](auto f) { binaryLoop(out, a.shape, b.shape, a.f(), b.f(), r.i(), f); };
            switch (kind) {
                case Binary::equal: cmp([](float x, float y) -> std::int32_t { return x == y; }); break;
                case Binary::notEqual: cmp([](float x, float y) -> std::int32_t { return x != y; }); break;
                case Binary::less: cmp([](float x, float y) -> std::int32_t { return x < y; }); break;
                case Binary::lessEqual: cmp([](float x, float y) -> std::int32_t { return x <= y; }); break;
                case Binary::greater: cmp([](float x, float y) -> std::int32_t { return x > y; }); break;
                default: cmp([](float x, float y) -> std::int32_t { return x >= y; }); break;
            }
            return r;
        }
        Tensor r;
        for (Tensor* spare : {&spareA, &spareB}) {
            if (!r.buffer && spare->buffer && spare->isFloat() && spare->shape == out) {
                r = std::move(*spare);
                r.dtype = resultType;
            }
        }
        if (!r.buffer) {
            r = Tensor::make(resultType, out);
        }
        auto run = [&](auto f) { binaryLoop(out, a.shape, b.shape, a.f(), b.f(), r.f(), f); };
        switch (kind) {
            case Binary::add: run([](float x, float y) { return x + y; }); break;
            case Binary::sub: run([](float x, float y) { return x - y; }); break;
            case Binary::mul: run([](float x, float y) { return x * y; }); break;
            case Binary::realDiv: run([](float x, float y) { return x / y; }); break;
            case Binary::pow: run([](float x, float y) { return std::pow(x, y); }); break;
            case Binary::maximum: run([](float x, float y) { return x > y ? x : y; }); break;
            case Binary::minimum: run([](float x, float y) { return x < y ? x : y; }); break;
            case Binary::floorDiv: run([](float x, float y) { return std::floor(x / y); }); break;
            default: run([](float x, float y) { return x - std::floor(x / y) * y; }); break;
        }
        return r;
    }
    const Tensor a = a0.isFloat() ? a0.castTo(DType::int32) : a0;
    const Tensor b = b0.isFloat() ? b0.castTo(DType::int32) : b0;
    const bool boolean = isComparison(kind) || kind >= Binary::logicalAnd;
    Tensor r = Tensor::make(boolean ? DType::boolean : a0.dtype, out);
    auto run = [&](auto f) { binaryLoop(out, a.shape, b.shape, a.i(), b.i(), r.i(), f); };
    using I = std::int32_t;
    using U = std::uint32_t;
    switch (kind) {
        case Binary::add: run([](I x, I y) { return static_cast<I>(static_cast<U>(x) + static_cast<U>(y)); }); break;
        case Binary::sub: run([](I x, I y) { return static_cast<I>(static_cast<U>(x) - static_cast<U>(y)); }); break;
        case Binary::mul: run([](I x, I y) { return static_cast<I>(static_cast<U>(x) * static_cast<U>(y)); }); break;
        case Binary::maximum: run([](I x, I y) { return x > y ? x : y; }); break;
        case Binary::minimum: run([](I x, I y) { return x < y ? x : y; }); break;
        case Binary::floorDiv: run(floorDivInt); break;
        case Binary::mod: run(modInt); break;
        case Binary::equal: run([](I x, I y) -> I { return x == y; }); break;
        case Binary::notEqual: run([](I x, I y) -> I { return x != y; }); break;
        case Binary::less: run([](I x, I y) -> I { return x < y; }); break;
        case Binary::lessEqual: run([](I x, I y) -> I { return x <= y; }); break;
        case Binary::greater: run([](I x, I y) -> I { return x > y; }); break;
        case Binary::greaterEqual: run([](I x, I y) -> I { return x >= y; }); break;
        case Binary::logicalAnd: run([](I x, I y) -> I { return (x != 0) && (y != 0); }); break;
        case Binary::logicalOr: run([](I x, I y) -> I { return (x != 0) || (y != 0); }); break;
        case Binary::logicalXor: run([](I x, I y) -> I { return (x != 0) != (y != 0); }); break;
        default: throw OpFailure("unsupported integer operation");
    }
    return r;
}

OpFactory binaryOp(Binary kind) {
    return [kind](OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef y = b.input("y");
        const ValueRef out = b.output(0);
        if (kind == Binary::mul && b.isConstant(x) != b.isConstant(y)) b.noteScaling(b.isConstant(x) ? y : x, b.isConstant(x) ? x : y);
        if (kind == Binary::add) b.noteSum(x, y);
        return makeOp([=](ExecutionContext& c) {
            c.set(out, evalBinary(kind, c.get(x), c.get(y), c.reusable(x), c.reusable(y)));
        });
    };
}

/// A unary float operation computed a chunk at a time by fn(x, y, n), where y may be x; integer
/// inputs are widened first (the declared output type decides the stored type afterwards).
template <typename Fn>
std::unique_ptr<Operation> makeArrayOp(OpBuilder& b, Fn fn) {
    const ValueRef x = b.input("x");
    const ValueRef out = b.output(0);
    return makeOp([=](ExecutionContext& c) {
        // The result's storage first: the float view below would share the input's.
        const Tensor& v = c.get(x);
        Tensor o = elementwiseResult(c, x, v.isFloat() ? v.dtype : DType::fp32, v.shape);
        const Tensor in = asFloat(v);
        const float* s = in.f();
        float* d = o.f();
        parallelFor(in.count(), 16384, [&](std::int64_t begin, std::int64_t end) {
            fn(s + begin, d + begin, static_cast<std::size_t>(end - begin));
        });
        c.set(out, std::move(o));
    });
}

/// Unary functions computed by one of the vectorised array functions.
template <typename Fn>
OpFactory arrayOp(Fn fn) {
    return [fn](OpBuilder& b) { return makeArrayOp(b, fn); };
}

/// The array form of a function of one float.
template <typename F>
auto elementLoop(F f) {
    return [f](const float* s, float* d, std::size_t n) {
#pragma GCC ivdep
        for (std::size_t k = 0; k < n; ++k) d[k] = f(s[k]);
    };
}

/// Unary float functions of one element.
template <typename F>
OpFactory unaryOp(F f) {
    return arrayOp(elementLoop(f));
}

namespace vm = compute::vectormath;

/// GELU in its three forms: the exact one from the vector library, the tanh and sigmoid
/// approximations on its tanh and sigmoid. `y` may be `x`, so each block's inner function value
/// goes through a scratch block first.
void geluArray(int mode, const float* x, float* y, std::size_t n) {
    if (mode == 0) {
        vm::gelu(x, y, n);
        return;
    }
    constexpr std::size_t kBlock = 256;
    float t[kBlock];
    for (std::size_t at = 0; at < n; at += kBlock) {
        const std::size_t m = std::min(kBlock, n - at);
        const float* xs = x + at;
        float* ys = y + at;
        if (mode == 1) {
            for (std::size_t k = 0; k < m; ++k) t[k] = 0.79788456080286536f * (xs[k] + 0.044715f * xs[k] * xs[k] * xs[k]);
            vm::tanh(t, t, m);
            for (std::size_t k = 0; k < m; ++k) ys[k] = 0.5f * xs[k] * (1.0f + t[k]);
        } else {
            for (std::size_t k = 0; k < m; ++k) t[k] = 1.702f * xs[k];
            vm::sigmoid(t, t, m);
            for (std::size_t k = 0; k < m; ++k) ys[k] = xs[k] * t[k];
        }
    }
}

/// ELU on the vectorised exponential (the audio decoder runs it over every upsampled sample);
/// `y` may be `x`, so the exponentials go through a scratch block.
void eluArray(float alpha, const float* x, float* y, std::size_t n) {
    constexpr std::size_t kBlock = 256;
    float t[kBlock];
    for (std::size_t at = 0; at < n; at += kBlock) {
        const std::size_t m = std::min(kBlock, n - at);
        const float* xs = x + at;
        float* ys = y + at;
        vm::exp(xs, t, m);
        for (std::size_t k = 0; k < m; ++k) ys[k] = xs[k] > 0.0f ? xs[k] : alpha * (t[k] - 1.0f);
    }
}

/// Unary functions with constant parameters read at load.
template <typename Make>
OpFactory paramUnaryOp(Make make) {
    return [make](OpBuilder& b) { return makeArrayOp(b, elementLoop(make(b))); };
}

/// Per-channel (axis 1) parameters: alpha[C] (and beta[C]).
template <typename F>
OpFactory channelUnaryOp(bool withBeta, F f) {
    return [=](OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef out = b.output(0);
        const Tensor* alphaT = b.constantArgument("alpha");
        if (!alphaT) {
            b.fail("missing argument 'alpha'");
        }
        const std::vector<float> alpha = alphaT->toFloats();
        std::vector<float> beta(alpha.size(), 1.0f);
        if (withBeta) {
            const Tensor* betaT = b.constantArgument("beta");
            if (!betaT) {
                b.fail("missing argument 'beta'");
            }
            beta = betaT->toFloats();
        }
        return makeOp([=](ExecutionContext& c) {
            const Tensor in = asFloat(c.get(x));
            if (in.rank() < 2 || in.shape[1] != static_cast<std::int64_t>(alpha.size()) ||
                beta.size() != alpha.size()) {
                throw OpFailure("per-channel parameters do not match the channels of " + shapeText(in.shape));
            }
            Tensor o = Tensor::make(in.dtype, in.shape);
            const AxisSplit s = splitAt(in.shape, 1);
            for (std::int64_t n = 0; n < s.outer; ++n) {
                for (std::int64_t ch = 0; ch < s.size; ++ch) {
                    const std::int64_t base = (n * s.size + ch) * s.inner;
                    for (std::int64_t k = 0; k < s.inner; ++k) {
                        o.f()[base + k] = f(in.f()[base + k], alpha[static_cast<std::size_t>(ch)], beta[static_cast<std::size_t>(ch)]);
                    }
                }
            }
            c.set(out, std::move(o));
        });
    };
}

// How an operand of `shape` repeats across `out`: 1 for a single value, its count when it is out's
// trailing axes (after leading axes of one) or all of out, 0 when it broadcasts any other way.
std::int64_t repeatPeriod(const Shape& shape, const Shape& out) {
    const std::int64_t count = elementCount(shape);
    if (count == 1) return 1;
    std::size_t lead = 0;
    while (lead < shape.size() && shape[lead] == 1) ++lead;
    const std::size_t kept = shape.size() - lead;
    if (kept > out.size() || !std::equal(shape.begin() + static_cast<std::ptrdiff_t>(lead), shape.end(), out.end() - static_cast<std::ptrdiff_t>(kept))) {
        return 0;
    }
    return count;
}

// select in rows when every operand is a single value, the whole output or one row repeated (an
// attention mask over the last axis, a constant fill): a decoder step selects its masked scores
// once per layer, and the general walk's index arithmetic per element cost more than the scores'
// product. False when the operands broadcast another way.
bool selectRows(const std::uint32_t* pc, const std::uint32_t* pa, const std::uint32_t* pb, std::uint32_t* po,
                const Shape& out, const Shape& cs, const Shape& as, const Shape& bs) {
    const std::int64_t total = elementCount(out);
    const std::int64_t periods[3] = {repeatPeriod(cs, out), repeatPeriod(as, out), repeatPeriod(bs, out)};
    std::int64_t row = total;
    for (const std::int64_t p : periods) {
        if (p == 0) return false;
        if (p != 1 && p != total) row = std::min(row, p);
    }
    for (const std::int64_t p : periods) {
        if (p != 1 && p != total && p != row) return false;
    }
    if (row <= 0 || total % row != 0) return false;
    // Per row: where each operand's row starts (a whole-output operand moves on) and its step.
    auto start = [&](std::int64_t p, std::int64_t r) { return p == total ? r * row : 0; };
    parallelFor(total / row, std::max<std::int64_t>(1, (1 << 15) / row), [&](std::int64_t begin, std::int64_t end) {
        const std::int64_t cStep = periods[0] == 1 ? 0 : 1, aStep = periods[1] == 1 ? 0 : 1, bStep = periods[2] == 1 ? 0 : 1;
        for (std::int64_t r = begin; r < end; ++r) {
            const std::uint32_t* c = pc + start(periods[0], r);
            const std::uint32_t* a = pa + start(periods[1], r);
            const std::uint32_t* b = pb + start(periods[2], r);
            std::uint32_t* o = po + r * row;
            for (std::int64_t j = 0; j < row; ++j) o[j] = c[j * cStep] != 0 ? a[j * aStep] : b[j * bStep];
        }
    });
    return true;
}

Tensor selectValues(const Tensor& cond, const Tensor& a0, const Tensor& b0) {
    const Shape out = broadcastShapes({cond.shape, a0.shape, b0.shape});
    const bool useFloat = a0.isFloat() || b0.isFloat();
    const Tensor a = useFloat ? asFloat(a0) : a0;
    const Tensor b = useFloat ? asFloat(b0) : b0;
    const Tensor cnd = cond.isFloat() ? cond.castTo(DType::boolean) : cond;
    Tensor r = Tensor::make(useFloat ? (a0.isFloat() ? a0.dtype : b0.dtype) : a0.dtype, out);
    const std::vector<std::vector<std::int64_t>> strides{broadcastStrides(cnd.shape, out), broadcastStrides(a.shape, out),
                                                         broadcastStrides(b.shape, out)};
    const std::uint32_t* pa = a.raw();
    const std::uint32_t* pb = b.raw();
    const std::int32_t* pc = cnd.i();
    std::uint32_t* po = r.raw();
    if (selectRows(reinterpret_cast<const std::uint32_t*>(pc), pa, pb, po, out, cnd.shape, a.shape, b.shape)) return r;
    forEachBroadcast(out, strides, [&](std::int64_t e, const std::int64_t* off) {
        po[e] = pc[off[0]] != 0 ? pa[off[1]] : pb[off[2]];
    });
    return r;
}

}  // namespace

namespace {

// The operations of this family, one named factory each.
struct ElementwiseOps {
    static std::unique_ptr<Operation> logicalNotOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& in = c.get(x);
            Tensor o = Tensor::make(DType::boolean, in.shape);
            for (std::int64_t k = 0; k < in.count(); ++k) o.i()[k] = in.at(k) == 0.0 ? 1 : 0;
            c.set(out, std::move(o));
        });
    }



    static std::unique_ptr<Operation> castOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef out = b.output(0);
        const std::string name = b.stringParam("dtype");
        const auto target = dtypeFromName(name);
        if (!target || *target == DType::string || subByteBits(*target) > 0) {
            b.unsupported("cannot cast to '" + name + "'");
        }
        const DType t = *target;
        return makeOp([=](ExecutionContext& c) { c.set(out, c.get(x).castTo(t)); });
    }

    static std::unique_ptr<Operation> selectOp(OpBuilder& b) {
        const ValueRef cond = b.input("cond");
        const ValueRef a = b.input("a");
        const ValueRef bb = b.input("b");
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) { c.set(out, selectValues(c.get(cond), c.get(a), c.get(bb))); });
    }

    static std::unique_ptr<Operation> identityOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) { c.set(out, c.get(x)); });
    }
};

}  // namespace

OpTable elementwiseOps() {
    return {
        {"add", binaryOp(Binary::add)},
        {"sub", binaryOp(Binary::sub)},
        {"mul", binaryOp(Binary::mul)},
        {"real_div", binaryOp(Binary::realDiv)},
        {"pow", binaryOp(Binary::pow)},
        {"maximum", binaryOp(Binary::maximum)},
        {"minimum", binaryOp(Binary::minimum)},
        {"floor_div", binaryOp(Binary::floorDiv)},
        {"mod", binaryOp(Binary::mod)},
        {"equal", binaryOp(Binary::equal)},
        {"not_equal", binaryOp(Binary::notEqual)},
        {"less", binaryOp(Binary::less)},
        {"less_equal", binaryOp(Binary::lessEqual)},
        {"greater", binaryOp(Binary::greater)},
        {"greater_equal", binaryOp(Binary::greaterEqual)},
        {"logical_and", binaryOp(Binary::logicalAnd)},
        {"logical_or", binaryOp(Binary::logicalOr)},
        {"logical_xor", binaryOp(Binary::logicalXor)},
        {"logical_not", ElementwiseOps::logicalNotOp},
        {"sqrt", unaryOp([](float v) { return std::sqrt(v); })},
        {"exp", arrayOp(vm::exp)},
        {"exp2", unaryOp([](float v) { return std::exp2(v); })},
        {"tanh", arrayOp(vm::tanh)},
        {"sigmoid", arrayOp(vm::sigmoid)},
        {"relu", unaryOp([](float v) { return v > 0.0f ? v : 0.0f; })},
        {"relu6", unaryOp([](float v) { return std::min(std::max(v, 0.0f), 6.0f); })},
        {"silu", arrayOp(vm::silu)},
        {"abs", unaryOp([](float v) { return std::fabs(v); })},
        {"sign", unaryOp([](float v) { return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); })},
        {"square", unaryOp([](float v) { return v * v; })},
        {"floor", unaryOp([](float v) { return std::floor(v); })},
        {"ceil", unaryOp([](float v) { return std::ceil(v); })},
        {"round", unaryOp([](float v) { return std::nearbyint(v); })},  // ties to even in the default mode
        {"erf", arrayOp(vm::erf)},
        {"sin", unaryOp([](float v) { return std::sin(v); })},
        {"cos", unaryOp([](float v) { return std::cos(v); })},
        {"tan", unaryOp([](float v) { return std::tan(v); })},
        {"asin", unaryOp([](float v) { return std::asin(v); })},
        {"acos", unaryOp([](float v) { return std::acos(v); })},
        {"atan", unaryOp([](float v) { return std::atan(v); })},
        {"sinh", unaryOp([](float v) { return std::sinh(v); })},
        {"cosh", unaryOp([](float v) { return std::cosh(v); })},
        {"atanh", unaryOp([](float v) { return std::atanh(v); })},
        {"softsign", unaryOp([](float v) { return v / (1.0f + std::fabs(v)); })},
        {"softplus", unaryOp([](float v) { return std::max(v, 0.0f) + std::log1p(std::exp(-std::fabs(v))); })},
        {"rsqrt", paramUnaryOp([](OpBuilder& b) {
            const float eps = b.floatParam("epsilon", 1e-12f);
            return [eps](float v) { return 1.0f / std::sqrt(v + eps); };
        })},
        {"log", paramUnaryOp([](OpBuilder& b) {
            const float eps = b.floatParam("epsilon", 1e-45f);
            return [eps](float v) { return std::log(v + eps); };
        })},
        {"inverse", paramUnaryOp([](OpBuilder& b) {
            const float eps = b.floatParam("epsilon", 1e-4f);
            return [eps](float v) { return 1.0f / (v + eps); };
        })},
        {"clip", paramUnaryOp([](OpBuilder& b) {
            const float lo = b.floatParam("alpha");
            const float hi = b.floatParam("beta");
            return [lo, hi](float v) { return std::min(std::max(v, lo), hi); };
        })},
        {"threshold", paramUnaryOp([](OpBuilder& b) {
            const float a = b.floatParam("alpha");
            return [a](float v) { return std::max(v, a); };
        })},
        {"leaky_relu", paramUnaryOp([](OpBuilder& b) {
            const float a = b.floatParam("alpha", 0.01f);
            return [a](float v) { return v >= 0.0f ? v : a * v; };
        })},
        {"elu", [](OpBuilder& b) {
            const float a = b.floatParam("alpha", 1.0f);
            return makeArrayOp(b, [a](const float* x, float* y, std::size_t n) { eluArray(a, x, y, n); });
        }},
        {"clamped_relu", paramUnaryOp([](OpBuilder& b) {
            const float a = b.floatParam("alpha");
            const float be = b.floatParam("beta");
            return [a, be](float v) { return std::min(be, v >= 0.0f ? v : a * v); };
        })},
        {"linear_activation", paramUnaryOp([](OpBuilder& b) {
            const float a = b.floatParam("alpha");
            const float be = b.floatParam("beta", 0.0f);
            return [a, be](float v) { return a * v + be; };
        })},
        {"scaled_tanh", paramUnaryOp([](OpBuilder& b) {
            const float a = b.floatParam("alpha", 1.0f);
            const float be = b.floatParam("beta", 1.0f);
            return [a, be](float v) { return a * std::tanh(be * v); };
        })},
        {"sigmoid_hard", paramUnaryOp([](OpBuilder& b) {
            const float a = b.floatParam("alpha", 0.2f);
            const float be = b.floatParam("beta", 0.5f);
            return [a, be](float v) { return std::min(std::max(a * v + be, 0.0f), 1.0f); };
        })},
        {"thresholded_relu", paramUnaryOp([](OpBuilder& b) {
            const float a = b.floatParam("alpha", 1.0f);
            return [a](float v) { return v >= a ? v : 0.0f; };
        })},
        {"gelu", [](OpBuilder& b) {
            const std::string name = b.stringParam("mode", std::string("EXACT"));
            if (name != "EXACT" && name != "TANH_APPROXIMATION" && name != "SIGMOID_APPROXIMATION") {
                b.fail("unknown gelu mode '" + name + "'");
            }
            const int mode = name == "EXACT" ? 0 : name == "TANH_APPROXIMATION" ? 1 : 2;
            return makeArrayOp(b, [mode](const float* x, float* y, std::size_t n) { geluArray(mode, x, y, n); });
        }},
        {"prelu", channelUnaryOp(false, [](float v, float a, float) { return v >= 0.0f ? v : a * v; })},
        {"softplus_parametric",
         channelUnaryOp(true, [](float v, float a, float be) { return a * std::log1p(std::exp(be * v)); })},
        {"cast", ElementwiseOps::castOp},
        {"select", ElementwiseOps::selectOp},
        {"identity", ElementwiseOps::identityOp},
    };
}

}  // namespace coreml::mil
