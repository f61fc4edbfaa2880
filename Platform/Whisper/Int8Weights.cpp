#include "Platform/Whisper/Int8Weights.hpp"

#include "Platform/Compute/Cpu.hpp"
#include "Platform/Compute/Half.hpp"
#include "Platform/Compute/ThreadPool.hpp"
#include "Platform/Compute/WeightMemory.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#define WHISPER_VNNI __attribute__((target("avx512f,avx512bw,avx512vnni")))
#endif

namespace whisper {

namespace {

constexpr std::int64_t kGroup = 32;    // values per scale, in weights and activations alike
constexpr std::int64_t kPanelWidth = 16;  // outputs per panel: one register of int32 sums
// One block of a panel: 8 groups of 4 depths x 16 outputs as bytes, then the 16 weight scales and
// the 16 sums of 128 x weight that undo the activations' offset (they are stored unsigned).
constexpr std::size_t kPanelGroupBytes = kGroup * kPanelWidth + kPanelWidth * sizeof(float) + kPanelWidth * sizeof(std::int32_t);
constexpr int kKernelRows = 8;  // activation rows per micro-kernel call

// A block's integers and scale, from a row already widened to floats: for these types each value
// is the scale times an integer of at most 8 bits, exactly, so dividing recovers the integer.
float groupScale(const std::uint8_t* block) {
    std::uint16_t bits = 0;
    std::memcpy(&bits, block, sizeof bits);
    return compute::halfToFloat(bits);
}

}  // namespace

struct Int8Weights::Storage {
    std::int64_t rows = 0;  // outputs
    std::int64_t cols = 0;  // depth
    std::size_t panelBytes = 0;
    std::size_t bytes = 0;
    std::uint8_t* panels = nullptr;

    std::shared_ptr<void> memory;

    // Zero memory of the weights' own with its pages taken at once (tail panels need no
    // clearing; a fault per page while packing costs more than the packing on a virtual machine).
    explicit Storage(std::size_t size) : bytes(size), memory(compute::weightMemory(size, true)) {
        panels = static_cast<std::uint8_t*>(memory.get());
    }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
};

bool Int8Weights::available() {
#if defined(__x86_64__)
    return compute::Cpu::features().avx512Vnni();
#else
    return false;
#endif
}

bool Int8Weights::packs(GgmlType type) {
    return type == GgmlType::Q8_0 || type == GgmlType::Q5_0 || type == GgmlType::Q4_0;
}

std::size_t Int8Weights::bytes() const {
    return storage_ ? storage_->bytes : 0;
}

Int8Weights Int8Weights::pack(GgmlType type, const std::uint8_t* data, std::int64_t rows, std::int64_t cols) {
    if (!packs(type) || cols % kGroup != 0 || rows < 0) {
        throw std::invalid_argument("int8 weights of type " + std::string(ggmlTypeName(type)) + " with " +
                                    std::to_string(cols) + " columns");
    }
    const std::int64_t blocks = cols / kGroup;
    const std::int64_t panels = (rows + kPanelWidth - 1) / kPanelWidth;
    const std::size_t panelBytes = static_cast<std::size_t>(blocks) * kPanelGroupBytes;
    auto storage = std::make_shared<Storage>(static_cast<std::size_t>(panels) * panelBytes);
    storage->rows = rows;
    storage->cols = cols;
    storage->panelBytes = panelBytes;
    const std::size_t rowBytes = whisper::rowBytes(type, static_cast<std::size_t>(cols));
    const std::size_t bytesPerBlock = blockBytes(type);
    // Block by block across the 16 outputs of a panel, so each block of the panel is written
    // whole while it is in cache.
    for (std::int64_t p = 0; p < panels; ++p) {
        std::uint8_t* panel = storage->panels + static_cast<std::size_t>(p) * panelBytes;
        const std::int64_t width = std::min(kPanelWidth, rows - p * kPanelWidth);
        for (std::int64_t b = 0; b < blocks; ++b) {
            std::uint8_t* target = panel + static_cast<std::size_t>(b) * kPanelGroupBytes;
            for (std::int64_t c = 0; c < width; ++c) {
                const std::uint8_t* block =
                    data + static_cast<std::size_t>(p * kPanelWidth + c) * rowBytes + static_cast<std::size_t>(b) * bytesPerBlock;
                float v[kGroup];
                dequantizeRow(type, block, v, kGroup);
                const float scale = groupScale(block);
                // value = scale x integer exactly, so the product with the inverse rounds back to it.
                const float inverse = scale == 0.0f ? 0.0f : 1.0f / scale;
                std::int8_t q[kGroup];
                std::int32_t sum = 0;
                for (std::int64_t j = 0; j < kGroup; ++j) {
                    // Round half away from zero by hand: a library call per weight would cost
                    // more than everything else here.
                    const float exact = v[j] * inverse;
                    q[j] = static_cast<std::int8_t>(static_cast<int>(exact + (exact < 0.0f ? -0.5f : 0.5f)));
                    sum += q[j];
                }
                const auto column = static_cast<std::size_t>(c);
                // Depths 4g .. 4g + 3 of this output sit together in group g.
                for (std::int64_t g = 0; g < kGroup / 4; ++g) {
                    std::memcpy(target + static_cast<std::size_t>(g) * (kPanelWidth * 4) + column * 4, q + 4 * g, 4);
                }
                std::memcpy(target + kGroup * kPanelWidth + column * sizeof(float), &scale, sizeof scale);
                const std::int32_t offset = 128 * sum;
                std::memcpy(target + kGroup * kPanelWidth + kPanelWidth * sizeof(float) + column * sizeof(std::int32_t),
                            &offset, sizeof offset);
            }
        }
    }
    Int8Weights weights;
    weights.storage_ = std::move(storage);
    return weights;
}

namespace {

#if defined(__x86_64__)

// Rows of x to unsigned bytes (integer + 128) with one scale per block of 32: the largest
// magnitude of the block maps to 127.
WHISPER_VNNI void quantizeActivations(const float* x, std::int64_t blocks, std::uint8_t* q, float* scales) {
    for (std::int64_t b = 0; b < blocks; ++b) {
        const __m512 v0 = _mm512_loadu_ps(x + b * kGroup);
        const __m512 v1 = _mm512_loadu_ps(x + b * kGroup + 16);
        const float largest = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(v0), _mm512_abs_ps(v1)));
        const float scale = largest / 127.0f;
        scales[b] = scale;
        const __m512 inverse = _mm512_set1_ps(scale > 0.0f ? 1.0f / scale : 0.0f);
        const __m512i offset = _mm512_set1_epi32(128);
        const __m512i q0 = _mm512_add_epi32(_mm512_cvtps_epi32(_mm512_mul_ps(v0, inverse)), offset);
        const __m512i q1 = _mm512_add_epi32(_mm512_cvtps_epi32(_mm512_mul_ps(v1, inverse)), offset);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + b * kGroup), _mm512_cvtusepi32_epi8(q0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + b * kGroup + 16), _mm512_cvtusepi32_epi8(q1));
    }
}

// y rows [0, R) x the panel's 16 outputs (the first `width` of them written).
template <int R>
WHISPER_VNNI void dotKernel(const std::uint8_t* panel, std::int64_t blocks, const std::uint8_t* q, std::int64_t ldq,
                              const float* scales, std::int64_t lds, float* y, std::int64_t ldy, int width) {
    __m512 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
    for (std::int64_t b = 0; b < blocks; ++b) {
        const std::uint8_t* block = panel + static_cast<std::size_t>(b) * kPanelGroupBytes;
        __m512i sums[R];
        for (int r = 0; r < R; ++r) sums[r] = _mm512_setzero_si512();
#pragma GCC unroll 8
        for (int g = 0; g < 8; ++g) {
            const __m512i w = _mm512_loadu_si512(block + g * 64);
            for (int r = 0; r < R; ++r) {
                std::int32_t four;
                std::memcpy(&four, q + r * ldq + b * kGroup + g * 4, sizeof four);
                sums[r] = _mm512_dpbusd_epi32(sums[r], _mm512_set1_epi32(four), w);
            }
        }
        const __m512 weightScales = _mm512_loadu_ps(reinterpret_cast<const float*>(block + kGroup * kPanelWidth));
        const __m512i offsets = _mm512_loadu_si512(block + kGroup * kPanelWidth + kPanelWidth * sizeof(float));
        for (int r = 0; r < R; ++r) {
            const __m512 scale = _mm512_mul_ps(weightScales, _mm512_set1_ps(scales[r * lds + b]));
            acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(sums[r], offsets)), scale, acc[r]);
        }
    }
    const __mmask16 mask = static_cast<__mmask16>(width >= 16 ? 0xffff : (1u << width) - 1u);
    for (int r = 0; r < R; ++r) _mm512_mask_storeu_ps(y + r * ldy, mask, acc[r]);
}

using DotKernel = void (*)(const std::uint8_t*, std::int64_t, const std::uint8_t*, std::int64_t, const float*,
                             std::int64_t, float*, std::int64_t, int);
constexpr DotKernel kDotKernels[kKernelRows] = {dotKernel<1>, dotKernel<2>, dotKernel<3>, dotKernel<4>,
                                         dotKernel<5>, dotKernel<6>, dotKernel<7>, dotKernel<8>};

#endif

}  // namespace

void Int8Weights::multiply(compute::ThreadPool& pool, std::int64_t rows, const float* x, float* y) const {
#if defined(__x86_64__)
    if (!storage_ || !available()) {
        throw std::logic_error("int8 product without packed weights or int8 units");
    }
    const Storage& s = *storage_;
    if (rows <= 0 || s.rows == 0) {
        return;
    }
    const std::int64_t k = s.cols;
    const std::int64_t blocks = k / kGroup;
    thread_local std::vector<std::uint8_t> quantized;
    thread_local std::vector<float> scales;
    quantized.resize(static_cast<std::size_t>(rows * k));
    scales.resize(static_cast<std::size_t>(rows * blocks));
    // The calling thread's buffers, by pointer: the pool's threads have their own thread_locals.
    std::uint8_t* const q = quantized.data();
    float* const qs = scales.data();
    pool.parallelFor(rows, 8, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            quantizeActivations(x + static_cast<std::int64_t>(r) * k, blocks, q + r * static_cast<std::size_t>(k),
                                qs + r * static_cast<std::size_t>(blocks));
        }
    });
    // Tasks of 64 rows by 4 panels: their weights and activations stay in the core's cache.
    constexpr std::int64_t kTaskRows = 64;
    constexpr std::int64_t kTaskPanels = 4;
    const std::int64_t panels = (s.rows + kPanelWidth - 1) / kPanelWidth;
    const std::int64_t rowTasks = (rows + kTaskRows - 1) / kTaskRows;
    const std::int64_t panelTasks = (panels + kTaskPanels - 1) / kTaskPanels;
    pool.parallelFor(rowTasks * panelTasks, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t task = begin; task < end; ++task) {
            const std::int64_t firstRow = static_cast<std::int64_t>(task) / panelTasks * kTaskRows;
            const std::int64_t lastRow = std::min(rows, firstRow + kTaskRows);
            const std::int64_t firstPanel = static_cast<std::int64_t>(task) % panelTasks * kTaskPanels;
            const std::int64_t lastPanel = std::min(panels, firstPanel + kTaskPanels);
            for (std::int64_t p = firstPanel; p < lastPanel; ++p) {
                const std::uint8_t* panel = s.panels + static_cast<std::size_t>(p) * s.panelBytes;
                const int width = static_cast<int>(std::min(kPanelWidth, s.rows - p * kPanelWidth));
                for (std::int64_t r = firstRow; r < lastRow; r += kKernelRows) {
                    const int count = static_cast<int>(std::min<std::int64_t>(kKernelRows, lastRow - r));
                    kDotKernels[count - 1](panel, blocks, q + r * k, k, qs + r * blocks, blocks, y + r * s.rows + p * kPanelWidth,
                                        s.rows, width);
                }
            }
        }
    });
#else
    (void)pool;
    (void)rows;
    (void)x;
    (void)y;
    throw std::logic_error("int8 products need an x86-64 processor");
#endif
}

}  // namespace whisper
