#include "Platform/Compute/Bfloat16Product.hpp"

#include "Platform/Compute/Cpu.hpp"
#include "Platform/Compute/OneDnnContext.hpp"
#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/Compute/Transpose.hpp"

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <bit>
#include <map>
#include <unordered_map>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define COMPUTE_BF16_VECTOR 1
#endif

namespace compute {

namespace {

using dnnl::memory;
using Tag = memory::format_tag;
using DataType = memory::data_type;

dnnl::engine& engine() { return oneDnnEngine(); }

void holdToOneThread() { holdOneDnnToOneThread(); }

struct Key {
    std::int64_t batch, m, n, k;
    Bfloat16Layout layout;
    std::uint32_t alpha, beta;
    bool bias;
    auto operator<=>(const Key&) const = default;
};

struct Primitive {
    dnnl::matmul matmul;
    memory::desc src, weights, dst, bias;
    std::size_t scratchBytes = 0;
};

memory::desc described(std::int64_t batch, std::int64_t rows, std::int64_t columns, DataType type, Tag tag2, Tag tag3) {
    if (batch == 1) return memory::desc({rows, columns}, type, tag2);
    return memory::desc({batch, rows, columns}, type, tag3);
}

Primitive create(const Key& key) {
    Primitive p;
    p.src = described(key.batch, key.m, key.k, DataType::bf16, Tag::ab, Tag::abc);
    switch (key.layout) {
        case Bfloat16Layout::packed: p.weights = memory::desc({key.k, key.n}, DataType::bf16, Tag::BA16a64b2a); break;
        case Bfloat16Layout::rows: p.weights = described(key.batch, key.k, key.n, DataType::bf16, Tag::ab, Tag::abc); break;
        case Bfloat16Layout::columns: p.weights = described(key.batch, key.k, key.n, DataType::bf16, Tag::ba, Tag::acb); break;
    }
    p.dst = described(key.batch, key.m, key.n, DataType::f32, Tag::ab, Tag::abc);
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    const float alpha = std::bit_cast<float>(key.alpha);
    const float beta = std::bit_cast<float>(key.beta);
    if (alpha != 1.0f) attr.set_output_scales(0, {alpha});
    if (beta != 0.0f) {
        dnnl::post_ops ops;
        ops.append_sum(beta);
        attr.set_post_ops(ops);
    }
    if (key.bias) p.bias = described(key.batch, 1, key.n, DataType::f32, Tag::ab, Tag::abc);
    const dnnl::matmul::primitive_desc pd(key.bias ? dnnl::matmul::desc(p.src, p.weights, p.bias, p.dst)
                                                   : dnnl::matmul::desc(p.src, p.weights, p.dst),
                                          attr, engine());
    p.matmul = dnnl::matmul(pd);
    p.scratchBytes = pd.scratchpad_desc().get_size();
    return p;
}

// One primitive per shape (sharedOneDnnValue). Each thread keeps its own index of them with the
// memory objects and arguments a run passes: making those costs microseconds per call, while only
// their data handles change between calls.
struct Bound {
    const Primitive* primitive = nullptr;
    memory src, weights, dst, bias, pad;
    std::unordered_map<int, memory> args;
    std::size_t padBytes = 0;
};

Bound& boundFor(const Key& key) {
    thread_local std::map<Key, Bound> mine;
    if (auto it = mine.find(key); it != mine.end()) return it->second;
    const Primitive* found = &sharedOneDnnValue<Primitive>(key, [&] { return create(key); });
    Bound bound;
    bound.primitive = found;
    bound.src = memory(found->src, engine(), nullptr);
    bound.weights = memory(found->weights, engine(), nullptr);
    bound.dst = memory(found->dst, engine(), nullptr);
    bound.args = {{DNNL_ARG_SRC, bound.src}, {DNNL_ARG_WEIGHTS, bound.weights}, {DNNL_ARG_DST, bound.dst}};
    if (key.bias) {
        bound.bias = memory(found->bias, engine(), nullptr);
        bound.args.emplace(DNNL_ARG_BIAS, bound.bias);
    }
    return mine.emplace(key, std::move(bound)).first->second;
}

#ifdef COMPUTE_BF16_VECTOR
bool hasAvx512() { return Cpu::features().avx512Core(); }

bool hasBf16Conversion() { return Cpu::features().avx512Bf16(); }

__attribute__((target("avx512f,avx512bf16"))) std::size_t narrowBf16(const float* s, std::uint16_t* d, std::size_t n,
                                                                     float scale) {
    std::size_t k = 0;
    const __m512 factor = _mm512_set1_ps(scale);
    for (; k + 16 <= n; k += 16) {
        const __m256bh h = _mm512_cvtneps_pbh(_mm512_mul_ps(_mm512_loadu_ps(s + k), factor));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k), (__m256i)h);
    }
    return k;
}

__attribute__((target("avx512f"))) std::size_t scaleAndAdd512(const float* from, float* to, std::size_t n, float alpha,
                                                              float beta, const float* bias) {
    std::size_t k = 0;
    const __m512 a = _mm512_set1_ps(alpha);
    const __m512 b = _mm512_set1_ps(beta);
    if (bias != nullptr) {
        for (; k + 16 <= n; k += 16) {
            _mm512_storeu_ps(to + k, _mm512_fmadd_ps(a, _mm512_loadu_ps(from + k), _mm512_loadu_ps(bias + k)));
        }
    } else if (beta == 0.0f) {
        for (; k + 16 <= n; k += 16) _mm512_storeu_ps(to + k, _mm512_mul_ps(a, _mm512_loadu_ps(from + k)));
    } else {
        for (; k + 16 <= n; k += 16) {
            _mm512_storeu_ps(to + k, _mm512_fmadd_ps(a, _mm512_loadu_ps(from + k), _mm512_mul_ps(b, _mm512_loadu_ps(to + k))));
        }
    }
    return k;
}
#endif

}  // namespace

bool bfloat16UnitsPresent() {
    static const bool yes = [] {
        if (!Cpu::features().avx512Bf16()) return false;
        try {
            const auto isa = dnnl::get_effective_cpu_isa();
            return isa == dnnl::cpu_isa::avx512_core_bf16 || isa == dnnl::cpu_isa::avx512_core_amx;
        } catch (const dnnl::error&) {
            return false;
        }
    }();
    return yes;
}

std::size_t Bfloat16Product::packedBlockBytes(std::int64_t k) {
    return memory::desc({k, 64}, DataType::bf16, Tag::BA16a64b2a).get_size();
}

void Bfloat16Product::run(const std::uint16_t* a, const void* b, float* c, const float* biasValues) const {
    Bound& bound = boundFor(Key{batch, m, n, k, layout, std::bit_cast<std::uint32_t>(alpha),
                                std::bit_cast<std::uint32_t>(beta), bias});
    const Primitive& p = *bound.primitive;
    holdToOneThread();
    thread_local dnnl::stream stream(engine());
    thread_local std::vector<std::uint8_t> scratch;
    if (scratch.size() < p.scratchBytes) scratch.resize(p.scratchBytes);
    if (bound.padBytes != p.scratchBytes || !bound.pad) {
        // The scratchpad's descriptor is fixed per primitive; only its buffer moves when it grows.
        bound.pad = memory(memory::desc({static_cast<memory::dim>(p.scratchBytes)}, DataType::u8, Tag::a), engine(), nullptr);
        bound.padBytes = p.scratchBytes;
        bound.args[DNNL_ARG_SCRATCHPAD] = bound.pad;
    }
    bound.src.set_data_handle(const_cast<std::uint16_t*>(a));
    bound.weights.set_data_handle(const_cast<void*>(b));
    bound.dst.set_data_handle(c);
    bound.pad.set_data_handle(scratch.data());
    if (bias) bound.bias.set_data_handle(const_cast<float*>(biasValues));
    p.matmul.execute(stream, bound.args);
    stream.wait();
}

void convertToBfloat16(const float* from, std::uint16_t* to, std::size_t n, float scale) {
    std::size_t k = 0;
#ifdef COMPUTE_BF16_VECTOR
    if (hasBf16Conversion()) k = narrowBf16(from, to, n, scale);
#endif
    if (scale == 1.0f) {
        for (; k < n; ++k) to[k] = floatToBfloat16(from[k]);
    } else {
        for (; k < n; ++k) to[k] = floatToBfloat16(from[k] * scale);
    }
}

void convertRowsToBfloat16(const float* a, std::int64_t ld, bool transposed, std::int64_t first, std::int64_t rows,
                           std::int64_t k, float scale, std::uint16_t* out) {
    if (!transposed) {
        for (std::int64_t i = 0; i < rows; ++i) {
            convertToBfloat16(a + (first + i) * ld, out + i * k, static_cast<std::size_t>(k), scale);
        }
        return;
    }
    // A is stored k x m: its rows of m values are op(A)'s columns.
    transposeToBfloat16(a + first, ld, k, rows, out, k, scale);
}

void scaleAndAdd(const float* from, float* to, std::size_t n, float alpha, float beta, const float* bias) {
    std::size_t k = 0;
#ifdef COMPUTE_BF16_VECTOR
    if (hasAvx512()) k = scaleAndAdd512(from, to, n, alpha, beta, bias);
#endif
    if (bias != nullptr) {
        for (; k < n; ++k) to[k] = alpha * from[k] + bias[k];
    } else if (beta == 0.0f) {
        for (; k < n; ++k) to[k] = alpha * from[k];
    } else {
        for (; k < n; ++k) to[k] = alpha * from[k] + beta * to[k];
    }
}

}  // namespace compute
