#include "Platform/Compute/VectorMath.hpp"

#include "Platform/Compute/Cpu.hpp"
#include "Platform/Compute/ExponentialLanes.hpp"

#include <atomic>
#include <cstdint>
#include <string_view>

// Each function is one branch-free formula per element, written once below and compiled three
// times: for AVX-512, for AVX2 with FMA and for the baseline processor. The compiler vectorises
// the loops for each set; the widest the processor supports is picked once, at first use.

#define VECTORMATH_INLINE inline __attribute__((always_inline))

namespace compute::vectormath {

namespace {

using lanes::expLane;
using lanes::expNonPositiveLane;

VECTORMATH_INLINE float sigmoidLane(float x) { return 1.0f / (1.0f + expLane(-x)); }

VECTORMATH_INLINE float siluLane(float x) { return x / (1.0f + expLane(-x)); }

// Near zero an odd polynomial (1 - 2 / (e^2x + 1) would lose the leading digits there); further
// out the formula through e^2|x|, which reaches 1 exactly for large |x| and for inf.
VECTORMATH_INLINE float tanhLane(float x) {
    const float a = x < 0.0f ? -x : x;
    const float z = x * x;
    float p = -5.759456589561213e-3f;
    p = p * z + 2.06805182376959e-2f;
    p = p * z + -5.374898047556825e-2f;
    p = p * z + 1.333147803162868e-1f;
    p = p * z + -3.3333275661876555e-1f;
    p = p * z + 1.0f;
    const float small = x * p;
    const float large = 1.0f - 2.0f / (expLane(a + a) + 1.0f);
    const float signedLarge = x < 0.0f ? -large : large;
    return a < 0.625f ? small : (x != x ? x : signedLarge);
}

// Below 1 an odd polynomial; from 1 to 4, 1 - e^(-x^2) R(1/x); beyond 4 erf rounds to ±1.
// Both polynomials are least-squares fits to the double-precision function (about 2.5 ulps).
VECTORMATH_INLINE float erfLane(float x) {
    const bool nan = x != x;
    float a = x < 0.0f ? -x : x;
    a = nan ? 0.0f : (a > 4.0f ? 4.0f : a);
    const float z = a * a;
    float p = 7.971016751176007e-05f;
    p = p * z + -8.043364015234032e-4f;
    p = p * z + 5.191832085972145e-3f;
    p = p * z + -2.685550855843747e-2f;
    p = p * z + 1.1283622028436531e-1f;
    p = p * z + -3.7612628733233355e-1f;
    p = p * z + 1.128379166095045f;
    const float small = a * p;
    const float u = 1.0f / (a < 1.0f ? 1.0f : a);
    float q = -1.6692314337123284e-2f;
    q = q * u + 1.160577566567108e-1f;
    q = q * u + -3.465506512286327e-1f;
    q = q * u + 5.689447955357535e-1f;
    q = q * u + -5.023606914839692e-1f;
    q = q * u + 4.993239693566486e-2f;
    q = q * u + 5.579142212261403e-1f;
    q = q * u + 3.38227552521133e-4f;
    const float large = 1.0f - expNonPositiveLane(-z) * q;
    const float y = a < 1.0f ? small : large;
    return nan ? x : (x < 0.0f ? -y : y);
}

VECTORMATH_INLINE float geluLane(float x) { return 0.5f * x * (1.0f + erfLane(x * 0.70710678118654752f)); }

template <class F>
VECTORMATH_INLINE void mapArray(const float* x, float* y, std::size_t n, F f) {
    // In place is allowed: element i reads only x[i] before it writes y[i].
#pragma GCC ivdep
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = f(x[i]);
    }
}

struct Functions {
    void (*exp)(const float*, float*, std::size_t);
    void (*sigmoid)(const float*, float*, std::size_t);
    void (*silu)(const float*, float*, std::size_t);
    void (*tanh)(const float*, float*, std::size_t);
    void (*erf)(const float*, float*, std::size_t);
    void (*gelu)(const float*, float*, std::size_t);
    const char* name;
};

#define VECTORMATH_SET(ATTRIBUTES, NAME)                                                                   \
    namespace NAME {                                                                                      \
    ATTRIBUTES void exp(const float* x, float* y, std::size_t n) { mapArray(x, y, n, expLane); }         \
    ATTRIBUTES void sigmoid(const float* x, float* y, std::size_t n) { mapArray(x, y, n, sigmoidLane); } \
    ATTRIBUTES void silu(const float* x, float* y, std::size_t n) { mapArray(x, y, n, siluLane); }       \
    ATTRIBUTES void tanh(const float* x, float* y, std::size_t n) { mapArray(x, y, n, tanhLane); }       \
    ATTRIBUTES void erf(const float* x, float* y, std::size_t n) { mapArray(x, y, n, erfLane); }         \
    ATTRIBUTES void gelu(const float* x, float* y, std::size_t n) { mapArray(x, y, n, geluLane); }       \
    constexpr Functions functions{exp, sigmoid, silu, tanh, erf, gelu, #NAME}; \
    }

#if defined(__x86_64__)
VECTORMATH_SET(__attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma,prefer-vector-width=512"))), avx512)
VECTORMATH_SET(__attribute__((target("avx2,fma"))), avx2)
#endif
VECTORMATH_SET(, portable)

const Functions* supported(std::string_view name) {
#if defined(__x86_64__)
    if (name == "avx512") {
        return Cpu::features().avx512Core() ? &avx512::functions : nullptr;
    }
    if (name == "avx2") {
        return Cpu::features().avx2Fma() ? &avx2::functions : nullptr;
    }
#endif
    return name == "portable" ? &portable::functions : nullptr;
}

std::atomic<const Functions*> current{nullptr};

const Functions& functions() {
    const Functions* f = current.load(std::memory_order_acquire);
    if (f == nullptr) {
        for (const char* name : {"avx512", "avx2", "portable"}) {
            if ((f = supported(name)) != nullptr) {
                break;
            }
        }
        current.store(f, std::memory_order_release);
    }
    return *f;
}

}  // namespace

void exp(const float* x, float* y, std::size_t n) { functions().exp(x, y, n); }
void sigmoid(const float* x, float* y, std::size_t n) { functions().sigmoid(x, y, n); }
void silu(const float* x, float* y, std::size_t n) { functions().silu(x, y, n); }
void tanh(const float* x, float* y, std::size_t n) { functions().tanh(x, y, n); }
void erf(const float* x, float* y, std::size_t n) { functions().erf(x, y, n); }
void gelu(const float* x, float* y, std::size_t n) { functions().gelu(x, y, n); }
const char* implementation() { return functions().name; }

bool useImplementation(std::string_view name) {
    const Functions* f = supported(name);
    if (f != nullptr) {
        current.store(f, std::memory_order_release);
    }
    return f != nullptr;
}

}  // namespace compute::vectormath
