#include "Platform/Whisper/Gemm.hpp"

#include "Platform/Compute/Cpu.hpp"
#include "Platform/Whisper/Kernels.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define WHISPER_AVX2 __attribute__((target("avx2,fma,f16c")))
#endif

namespace whisper {

namespace {

constexpr int kMr = 6;       // rows of A per micro-kernel
constexpr int kMaxNr = 32;   // columns of B per micro-kernel: 32 with AVX-512, 16 otherwise
constexpr int kKc = 256;     // depth of one pass over a tile
constexpr int kTileN = 128;  // a multiple of every micro-kernel width

bool hasAvx512() {
#if defined(__x86_64__)
    return compute::Cpu::features().avx512Core();
#else
    return false;
#endif
}

// Micro-kernel width, fixed for the process.
int microWidth() {
    static const int width = hasAvx512() ? 32 : 16;
    return width;
}

std::size_t roundUp(std::size_t v, std::size_t to) {
    return (v + to - 1) / to * to;
}

// A (m x k) into panels of kMr rows: panel p, depth kk, row r at (p * k + kk) * kMr + r. Rows past m are 0.
void packA(const float* a, int lda, int m, int k, int firstPanel, int lastPanel, float* out) {
    for (int p = firstPanel; p < lastPanel; ++p) {
        float* panel = out + static_cast<std::size_t>(p) * static_cast<std::size_t>(k) * kMr;
        for (int r = 0; r < kMr; ++r) {
            const int row = p * kMr + r;
            if (row >= m) {
                for (int kk = 0; kk < k; ++kk) panel[static_cast<std::size_t>(kk) * kMr + static_cast<std::size_t>(r)] = 0.0f;
                continue;
            }
            const float* source = a + static_cast<std::size_t>(row) * static_cast<std::size_t>(lda);
            for (int kk = 0; kk < k; ++kk) panel[static_cast<std::size_t>(kk) * kMr + static_cast<std::size_t>(r)] = source[kk];
        }
    }
}

// Columns [n0, n0 + width) of B into panels of nr: panel q, depth kk, column j at (q * k + kk) * nr + j.
void packB(const Gemm::B& b, int n, int k, int n0, int width, float* out, std::vector<float>& row) {
    const int kNr = microWidth();
    const int panels = (width + kNr - 1) / kNr;
    const int columns = std::min(width, n - n0);
    // Only the last panel has columns past the end, to be zeros.
    if (columns < panels * kNr) {
        float* last = out + static_cast<std::size_t>(panels - 1) * static_cast<std::size_t>(k) * static_cast<std::size_t>(kNr);
        std::fill(last, last + static_cast<std::size_t>(k) * static_cast<std::size_t>(kNr), 0.0f);
    }
    if (b.values != nullptr && b.kMajor) {
        // Each depth's run of a panel's columns is contiguous in B as in the panel.
        for (int q = 0; q < panels; ++q) {
            const int first = q * kNr;
            const auto count = static_cast<std::size_t>(std::max(0, std::min(kNr, columns - first)));
            float* panel = out + static_cast<std::size_t>(q) * static_cast<std::size_t>(k) * static_cast<std::size_t>(kNr);
            for (int kk = 0; kk < k; ++kk) {
                std::memcpy(panel + static_cast<std::size_t>(kk) * static_cast<std::size_t>(kNr),
                            b.values + static_cast<std::size_t>(kk) * static_cast<std::size_t>(b.ld) + static_cast<std::size_t>(n0 + first),
                            count * sizeof(float));
            }
        }
        return;
    }
    row.resize(static_cast<std::size_t>(k));
    for (int j = 0; j < width && n0 + j < n; ++j) {
        const float* source;
        if (b.tensor != nullptr) {
            dequantizeRow(b.tensor->type, b.tensor->row(n0 + j), row.data(), static_cast<std::size_t>(k));
            source = row.data();
        } else {
            source = b.values + static_cast<std::size_t>(n0 + j) * static_cast<std::size_t>(b.ld);
        }
        float* panel = out + static_cast<std::size_t>(j / kNr) * static_cast<std::size_t>(k) * static_cast<std::size_t>(kNr) +
                       static_cast<std::size_t>(j % kNr);
        for (int kk = 0; kk < k; ++kk) panel[static_cast<std::size_t>(kk) * static_cast<std::size_t>(kNr)] = source[kk];
    }
}

// Where the micro-kernels read A: a panel packed by packA (`Rows` false), or kMr whole rows of
// A in place, `lda` apart (`Rows` true), which saves packing an A that is multiplied only once.
// Row r's value at depth kk:
template <bool Rows>
inline const float& aAt(const float* a, int lda, int r, int kk) {
    return Rows ? a[static_cast<std::size_t>(r) * static_cast<std::size_t>(lda) + static_cast<std::size_t>(kk)]
                : a[kk * kMr + r];
}

// c[r][j] (+)= alpha * sum over depth of a-panel x b-panel, for rows < rows and columns < cols.
template <bool Rows>
void microKernelPlain(int depth, const float* a, int lda, const float* b, float* c, int ldc, int rows, int cols,
                      bool accumulate, float alpha) {
    constexpr int kNr = 16;
    float acc[kMr][kNr] = {};
    for (int kk = 0; kk < depth; ++kk) {
        for (int r = 0; r < kMr; ++r) {
            const float av = aAt<Rows>(a, lda, r, kk);
            for (int j = 0; j < kNr; ++j) acc[r][j] += av * b[kk * kNr + j];
        }
    }
    for (int r = 0; r < rows; ++r) {
        float* target = c + static_cast<std::size_t>(r) * static_cast<std::size_t>(ldc);
        for (int j = 0; j < cols; ++j) target[j] = (accumulate ? target[j] : 0.0f) + alpha * acc[r][j];
    }
}

#ifdef WHISPER_AVX2
template <bool Rows>
__attribute__((target("avx512f"))) void microKernelAvx512(int depth, const float* a, int lda, const float* b, float* c,
                                                          int ldc, int rows, int cols, bool accumulate, float alpha) {
    constexpr int kNr = 32;
    __m512 c00 = _mm512_setzero_ps(), c01 = _mm512_setzero_ps(), c10 = _mm512_setzero_ps(), c11 = _mm512_setzero_ps();
    __m512 c20 = _mm512_setzero_ps(), c21 = _mm512_setzero_ps(), c30 = _mm512_setzero_ps(), c31 = _mm512_setzero_ps();
    __m512 c40 = _mm512_setzero_ps(), c41 = _mm512_setzero_ps(), c50 = _mm512_setzero_ps(), c51 = _mm512_setzero_ps();
    for (int kk = 0; kk < depth; ++kk) {
        const __m512 b0 = _mm512_loadu_ps(b);
        const __m512 b1 = _mm512_loadu_ps(b + 16);
        __m512 av = _mm512_set1_ps(aAt<Rows>(a, lda, 0, 0));
        c00 = _mm512_fmadd_ps(av, b0, c00);
        c01 = _mm512_fmadd_ps(av, b1, c01);
        av = _mm512_set1_ps(aAt<Rows>(a, lda, 1, 0));
        c10 = _mm512_fmadd_ps(av, b0, c10);
        c11 = _mm512_fmadd_ps(av, b1, c11);
        av = _mm512_set1_ps(aAt<Rows>(a, lda, 2, 0));
        c20 = _mm512_fmadd_ps(av, b0, c20);
        c21 = _mm512_fmadd_ps(av, b1, c21);
        av = _mm512_set1_ps(aAt<Rows>(a, lda, 3, 0));
        c30 = _mm512_fmadd_ps(av, b0, c30);
        c31 = _mm512_fmadd_ps(av, b1, c31);
        av = _mm512_set1_ps(aAt<Rows>(a, lda, 4, 0));
        c40 = _mm512_fmadd_ps(av, b0, c40);
        c41 = _mm512_fmadd_ps(av, b1, c41);
        av = _mm512_set1_ps(aAt<Rows>(a, lda, 5, 0));
        c50 = _mm512_fmadd_ps(av, b0, c50);
        c51 = _mm512_fmadd_ps(av, b1, c51);
        a += Rows ? 1 : kMr;
        b += kNr;
    }
    alignas(64) float acc[kMr][kNr];
    _mm512_store_ps(acc[0], c00); _mm512_store_ps(acc[0] + 16, c01);
    _mm512_store_ps(acc[1], c10); _mm512_store_ps(acc[1] + 16, c11);
    _mm512_store_ps(acc[2], c20); _mm512_store_ps(acc[2] + 16, c21);
    _mm512_store_ps(acc[3], c30); _mm512_store_ps(acc[3] + 16, c31);
    _mm512_store_ps(acc[4], c40); _mm512_store_ps(acc[4] + 16, c41);
    _mm512_store_ps(acc[5], c50); _mm512_store_ps(acc[5] + 16, c51);
    const __m512 va = _mm512_set1_ps(alpha);
    for (int r = 0; r < rows; ++r) {
        float* target = c + static_cast<std::size_t>(r) * static_cast<std::size_t>(ldc);
        if (cols == kNr) {
            __m512 v0 = _mm512_mul_ps(va, _mm512_load_ps(acc[r]));
            __m512 v1 = _mm512_mul_ps(va, _mm512_load_ps(acc[r] + 16));
            if (accumulate) {
                v0 = _mm512_add_ps(v0, _mm512_loadu_ps(target));
                v1 = _mm512_add_ps(v1, _mm512_loadu_ps(target + 16));
            }
            _mm512_storeu_ps(target, v0);
            _mm512_storeu_ps(target + 16, v1);
        } else {
            for (int j = 0; j < cols; ++j) target[j] = (accumulate ? target[j] : 0.0f) + alpha * acc[r][j];
        }
    }
}

template <bool Rows>
WHISPER_AVX2 void microKernelAvx2(int depth, const float* a, int lda, const float* b, float* c, int ldc, int rows,
                                  int cols, bool accumulate, float alpha) {
    constexpr int kNr = 16;
    __m256 c00 = _mm256_setzero_ps(), c01 = _mm256_setzero_ps(), c10 = _mm256_setzero_ps(), c11 = _mm256_setzero_ps();
    __m256 c20 = _mm256_setzero_ps(), c21 = _mm256_setzero_ps(), c30 = _mm256_setzero_ps(), c31 = _mm256_setzero_ps();
    __m256 c40 = _mm256_setzero_ps(), c41 = _mm256_setzero_ps(), c50 = _mm256_setzero_ps(), c51 = _mm256_setzero_ps();
    for (int kk = 0; kk < depth; ++kk) {
        const __m256 b0 = _mm256_loadu_ps(b);
        const __m256 b1 = _mm256_loadu_ps(b + 8);
        __m256 av = _mm256_broadcast_ss(&aAt<Rows>(a, lda, 0, 0));
        c00 = _mm256_fmadd_ps(av, b0, c00);
        c01 = _mm256_fmadd_ps(av, b1, c01);
        av = _mm256_broadcast_ss(&aAt<Rows>(a, lda, 1, 0));
        c10 = _mm256_fmadd_ps(av, b0, c10);
        c11 = _mm256_fmadd_ps(av, b1, c11);
        av = _mm256_broadcast_ss(&aAt<Rows>(a, lda, 2, 0));
        c20 = _mm256_fmadd_ps(av, b0, c20);
        c21 = _mm256_fmadd_ps(av, b1, c21);
        av = _mm256_broadcast_ss(&aAt<Rows>(a, lda, 3, 0));
        c30 = _mm256_fmadd_ps(av, b0, c30);
        c31 = _mm256_fmadd_ps(av, b1, c31);
        av = _mm256_broadcast_ss(&aAt<Rows>(a, lda, 4, 0));
        c40 = _mm256_fmadd_ps(av, b0, c40);
        c41 = _mm256_fmadd_ps(av, b1, c41);
        av = _mm256_broadcast_ss(&aAt<Rows>(a, lda, 5, 0));
        c50 = _mm256_fmadd_ps(av, b0, c50);
        c51 = _mm256_fmadd_ps(av, b1, c51);
        a += Rows ? 1 : kMr;
        b += kNr;
    }
    alignas(32) float acc[kMr][kNr];
    _mm256_store_ps(acc[0], c00); _mm256_store_ps(acc[0] + 8, c01);
    _mm256_store_ps(acc[1], c10); _mm256_store_ps(acc[1] + 8, c11);
    _mm256_store_ps(acc[2], c20); _mm256_store_ps(acc[2] + 8, c21);
    _mm256_store_ps(acc[3], c30); _mm256_store_ps(acc[3] + 8, c31);
    _mm256_store_ps(acc[4], c40); _mm256_store_ps(acc[4] + 8, c41);
    _mm256_store_ps(acc[5], c50); _mm256_store_ps(acc[5] + 8, c51);
    const __m256 va = _mm256_set1_ps(alpha);
    for (int r = 0; r < rows; ++r) {
        float* target = c + static_cast<std::size_t>(r) * static_cast<std::size_t>(ldc);
        if (cols == kNr) {
            __m256 v0 = _mm256_mul_ps(va, _mm256_load_ps(acc[r]));
            __m256 v1 = _mm256_mul_ps(va, _mm256_load_ps(acc[r] + 8));
            if (accumulate) {
                v0 = _mm256_add_ps(v0, _mm256_loadu_ps(target));
                v1 = _mm256_add_ps(v1, _mm256_loadu_ps(target + 8));
            }
            _mm256_storeu_ps(target, v0);
            _mm256_storeu_ps(target + 8, v1);
        } else {
            for (int j = 0; j < cols; ++j) target[j] = (accumulate ? target[j] : 0.0f) + alpha * acc[r][j];
        }
    }
}
#endif

template <bool Rows>
void microKernel(int depth, const float* a, int lda, const float* b, float* c, int ldc, int rows, int cols, bool accumulate,
                 float alpha) {
#ifdef WHISPER_AVX2
    if (microWidth() == 32) {
        return microKernelAvx512<Rows>(depth, a, lda, b, c, ldc, rows, cols, accumulate, alpha);
    }
    if (kernels::hasAvx2()) {
        return microKernelAvx2<Rows>(depth, a, lda, b, c, ldc, rows, cols, accumulate, alpha);
    }
#endif
    microKernelPlain<Rows>(depth, a, lda, b, c, ldc, rows, cols, accumulate, alpha);
}

// All rows of A times one packed tile of B (columns n0 .. n0 + width). A is packed by packA
// (`rows` null), or read in place from `rows` (`lda` apart) for its whole panels, with only a
// last partial panel taken from `packedA` (packed at its place there).
void multiplyTile(int m, int k, const float* packedA, const float* rows, int lda, const float* packedB, int n0, int width,
                  float alpha, const float* bias, float* c, int ldc) {
    const int kNr = microWidth();
    const int rowPanels = (m + kMr - 1) / kMr;
    const int colPanels = (width + kNr - 1) / kNr;
    for (int k0 = 0; k0 < k; k0 += kKc) {
        const int depth = std::min(kKc, k - k0);
        for (int p = 0; p < rowPanels; ++p) {
            const float* aPanel = packedA + (static_cast<std::size_t>(p) * static_cast<std::size_t>(k) + static_cast<std::size_t>(k0)) * kMr;
            const int panelRows = std::min(kMr, m - p * kMr);
            const bool inPlace = rows != nullptr && panelRows == kMr;
            const float* aRows = inPlace ? rows + static_cast<std::size_t>(p * kMr) * static_cast<std::size_t>(lda) + static_cast<std::size_t>(k0)
                                         : nullptr;
            for (int q = 0; q < colPanels; ++q) {
                const float* bPanel = packedB + (static_cast<std::size_t>(q) * static_cast<std::size_t>(k) + static_cast<std::size_t>(k0)) *
                                                    static_cast<std::size_t>(kNr);
                const int cols = std::min(kNr, width - q * kNr);
                float* target = c + static_cast<std::size_t>(p * kMr) * static_cast<std::size_t>(ldc) + static_cast<std::size_t>(n0 + q * kNr);
                if (inPlace) {
                    microKernel<true>(depth, aRows, lda, bPanel, target, ldc, panelRows, cols, k0 > 0, alpha);
                } else {
                    microKernel<false>(depth, aPanel, 0, bPanel, target, ldc, panelRows, cols, k0 > 0, alpha);
                }
            }
        }
    }
    if (bias != nullptr) {
        for (int r = 0; r < m; ++r) {
            kernels::add(bias + n0, c + static_cast<std::size_t>(r) * static_cast<std::size_t>(ldc) + static_cast<std::size_t>(n0),
                         static_cast<std::size_t>(width));
        }
    }
}

}  // namespace

void Gemm::parallel(compute::ThreadPool& pool, int m, int n, int k, const float* a, int lda, const B& b, float alpha,
                    const float* bias, float* c, int ldc) {
    if (m <= 0 || n <= 0) {
        return;
    }
    const int rowPanels = (m + kMr - 1) / kMr;
    std::vector<float> packedA(static_cast<std::size_t>(rowPanels) * static_cast<std::size_t>(k) * kMr);
    pool.parallelFor(static_cast<std::size_t>(rowPanels), 4, [&](std::size_t begin, std::size_t end, int) {
        packA(a, lda, m, k, static_cast<int>(begin), static_cast<int>(end), packedA.data());
    });
    const int tiles = (n + kTileN - 1) / kTileN;
    const std::size_t tileFloats = roundUp(kTileN, kMaxNr) * static_cast<std::size_t>(k);
    std::vector<std::vector<float>> packedB(static_cast<std::size_t>(pool.threads()));
    std::vector<std::vector<float>> rows(static_cast<std::size_t>(pool.threads()));
    pool.parallelFor(static_cast<std::size_t>(tiles), 1, [&](std::size_t begin, std::size_t end, int participant) {
        auto& buffer = packedB[static_cast<std::size_t>(participant)];
        buffer.resize(tileFloats);
        for (std::size_t t = begin; t < end; ++t) {
            const int n0 = static_cast<int>(t) * kTileN;
            const int width = std::min(kTileN, n - n0);
            packB(b, n, k, n0, width, buffer.data(), rows[static_cast<std::size_t>(participant)]);
            multiplyTile(m, k, packedA.data(), nullptr, 0, buffer.data(), n0, width, alpha, bias, c, ldc);
        }
    });
}

void Gemm::serial(int m, int n, int k, const float* a, int lda, const B& b, float alpha, const float* bias, float* c,
                  int ldc, std::vector<float>& scratch) {
    if (m <= 0 || n <= 0) {
        return;
    }
    const int rowPanels = (m + kMr - 1) / kMr;
    const std::size_t aFloats = static_cast<std::size_t>(rowPanels) * static_cast<std::size_t>(k) * kMr;
    const std::size_t tileFloats = roundUp(kTileN, kMaxNr) * static_cast<std::size_t>(k);
    scratch.resize(aFloats + tileFloats);
    packA(a, lda, m, k, 0, rowPanels, scratch.data());
    std::vector<float> row;
    for (int n0 = 0; n0 < n; n0 += kTileN) {
        const int width = std::min(kTileN, n - n0);
        packB(b, n, k, n0, width, scratch.data() + aFloats, row);
        multiplyTile(m, k, scratch.data(), nullptr, 0, scratch.data() + aFloats, n0, width, alpha, bias, c, ldc);
    }
}

std::size_t Gemm::packedSize(int n, int k) {
    return roundUp(static_cast<std::size_t>(std::max(n, 0)), kMaxNr) * static_cast<std::size_t>(std::max(k, 0));
}

void Gemm::pack(const B& b, int n, int k, float* packed) {
    std::vector<float> row;
    // Tiles of kTileN columns are whole panels, so a tile's panels start at n0 * k.
    for (int n0 = 0; n0 < n; n0 += kTileN) {
        packB(b, n, k, n0, std::min(kTileN, n - n0), packed + static_cast<std::size_t>(n0) * static_cast<std::size_t>(k), row);
    }
}

void Gemm::serialPacked(int m, int n, int k, const float* a, int lda, const float* packedB, float alpha, float* c,
                        int ldc, std::vector<float>& scratch) {
    if (m <= 0 || n <= 0) {
        return;
    }
    // A is multiplied in place: its whole panels of rows are read where they are (each row of A
    // meets each tile of B once, so packing it would copy all of A for little gain); only a last
    // partial panel is packed (zero rows past m), at its own place in the scratch.
    const int rowPanels = (m + kMr - 1) / kMr;
    scratch.resize(static_cast<std::size_t>(rowPanels) * static_cast<std::size_t>(k) * kMr);
    if (m % kMr != 0) {
        packA(a, lda, m, k, rowPanels - 1, rowPanels, scratch.data());
    }
    for (int n0 = 0; n0 < n; n0 += kTileN) {
        multiplyTile(m, k, scratch.data(), a, lda, packedB + static_cast<std::size_t>(n0) * static_cast<std::size_t>(k), n0,
                     std::min(kTileN, n - n0), alpha, nullptr, c, ldc);
    }
}

}  // namespace whisper
