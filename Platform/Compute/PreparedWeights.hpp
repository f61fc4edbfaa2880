#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace compute {

class ThreadPool;

/// Whether products with prepared weights run in BF16 with fp32 accumulation: the processor has
/// BF16 dot-product units (AVX-512 BF16 or AMX, as oneDNN finds them at run time), the
/// environment variable MURMLY_COMPUTE_FP32 does not hold the process to fp32 (it is anything but
/// "1"; read once per process), and, inside a ModelPrecisionScope, the model in hand is one
/// that the precision rule (PrecisionRule.hpp) lets run so.
bool reducedPrecisionProducts();
/// Whether the processor has the BF16 units, whatever the environment says.
bool reducedPrecisionAvailable();
/// Whether products of prepared weights run in int8 (Int8Product) for the model in hand: the
/// processor has no BF16 units but AVX2, and the precision rule lets the model run in reduced
/// precision, as reducedPrecisionProducts() above says for BF16. At most one of the two holds.
bool int8Products();
/// Whether products of prepared weights run in reduced precision of either kind for the model in
/// hand: reducedPrecisionProducts() or int8Products().
bool reducedPrecisionPrepared();

/// The constant right operand W of many products (a layer's weights), converted once for the
/// product path of this process:
///
/// - reduced precision: BF16 in oneDNN's blocked layout (64 output columns per block), so each
///   call only converts its activations to BF16 and splits the output columns (and long row
///   ranges) over the pool, one single-threaded oneDNN product per chunk with fp32 accumulation.
///   Two bytes per weight, whatever the source precision.
/// - int8 (no BF16 units, AVX2): quantised per output column into Int8Product's blocks of 64
///   columns, one byte per weight; each call quantises its activations per row (a row that int8
///   would carry too coarsely, such as one with outlier channels, is multiplied in float from the
///   dequantised weights instead), and the chunks (runs of rows by one block) go over the pool.
///   Depths beyond Int8Product::kLargestDepth take fp32.
/// - fp32 (neither, or forced): a float copy, multiplied by matrixProduct.
///
/// Preparing is a pure function of the weights, their shape and the path, so that its result can be
/// kept (PreparedWeightsCache) and restored by a later process on the same path.
///
/// C (m x n) = alpha * op(A) (m x k) * W (k x n) + beta * C, row-major. Copies share the storage.
class PreparedWeights {
public:
    enum class Source { fp32, fp16, bf16 };
    enum class Path { fp32, bf16, int8 };

    PreparedWeights() = default;

    /// `w` holds W as n rows of k values when `transposed` (a linear layer's [out, in] weights),
    /// else as k rows of n values; `ld` is the row stride in elements. `path` chooses the path; a
    /// path the processor cannot run gets fp32. `reduced` asks for the processor's reduced path
    /// (reducedPath()), and by default the path is the one the precision rule gives the model in
    /// hand (BF16 with reducedPrecisionProducts(), int8 with int8Products(), else fp32).
    static PreparedWeights prepare(const void* w, Source type, bool transposed, std::int64_t k, std::int64_t n,
                                   std::int64_t ld, Path path);
    static PreparedWeights prepare(const void* w, Source type, bool transposed, std::int64_t k, std::int64_t n,
                                   std::int64_t ld, bool reduced);
    static PreparedWeights prepare(const void* w, Source type, bool transposed, std::int64_t k, std::int64_t n,
                                   std::int64_t ld);
    /// The reduced path of this processor: BF16 where it has the units, else int8 with AVX2, else
    /// fp32.
    static Path reducedPath();

    bool empty() const { return storage_ == nullptr; }
    std::int64_t k() const;
    std::int64_t n() const;
    /// Whether the weights are on a reduced path (BF16 or int8).
    bool reduced() const;
    Path path() const;
    /// Bytes the prepared weights hold.
    std::size_t bytes() const;

    void multiply(ThreadPool& pool, bool transA, std::int64_t m, float alpha, const float* a, std::int64_t lda, float beta,
                  float* c, std::int64_t ldc) const;
    /// C = alpha * op(A) * W + bias, the n values of `bias` added to every row; C is not read.
    void multiply(ThreadPool& pool, bool transA, std::int64_t m, float alpha, const float* a, std::int64_t lda,
                  const float* bias, float* c, std::int64_t ldc) const;

    /// Applied to each finished block of C (rows x columns, rows `ld` apart) while it is still in
    /// cache: an activation that follows the product.
    using Finish = std::function<void(float* c, std::int64_t rows, std::int64_t columns, std::int64_t ld)>;
    /// C = finish(alpha * op(A) * W + bias); `bias` may be null; C is not read.
    void multiply(ThreadPool& pool, bool transA, std::int64_t m, float alpha, const float* a, std::int64_t lda,
                  const float* bias, float* c, std::int64_t ldc, const Finish& finish) const;

    /// Several weights of the same k side by side, each keeping its own output: the products of
    /// one input with each (attention's query, key and value) then convert the input once and run
    /// as one parallel loop. Each part starts on a whole block of the packed layout. All parts
    /// must be on the same path; the parts' storage is copied, not shared.
    static PreparedWeights join(const std::vector<PreparedWeights>& parts);
    /// Columns of each joined part (one entry, n, when not joined).
    std::vector<std::int64_t> partColumns() const;

    /// One part's output: C_part = op(A) * W_part + bias (bias may be null), rows `ld` apart.
    struct Output {
        float* c = nullptr;
        std::int64_t ld = 0;
        const float* bias = nullptr;
    };
    /// Every part's product with the same op(A), one output per part in order.
    void multiplyParts(ThreadPool& pool, bool transA, std::int64_t m, const float* a, std::int64_t lda,
                       const std::vector<Output>& outputs) const;

    /// The prepared form as it can be kept in a file and read again: numbers that say what it
    /// is, and the arrays of bytes it holds (which stay where they are).
    struct Image {
        std::vector<std::int64_t> numbers;
        std::vector<std::span<const std::byte>> arrays;
    };
    Image image() const;
    /// Weights that read an image's arrays where they lie, `memory` keeping them alive. Throws
    /// std::invalid_argument when the numbers and the arrays do not fit together or the
    /// processor cannot run that form.
    static PreparedWeights restore(const Image& image, std::shared_ptr<const void> memory);
    /// Changes with every change to a prepared form (the numbers, the arrays or what their bytes
    /// mean), so that images kept from another build are not restored.
    static constexpr std::int64_t kLayoutVersion = 2;

    struct Storage;

private:
    struct Part {
        std::int64_t n = 0;
        std::int64_t first = 0;  // first block (packed) or first column (fp32)
    };
    void product(ThreadPool& pool, bool transA, std::int64_t m, float alpha, const float* a, std::int64_t lda, float beta,
                 const float* bias, float* c, std::int64_t ldc, const Finish* finish = nullptr) const;
    void product(ThreadPool& pool, bool transA, std::int64_t m, float alpha, const float* a, std::int64_t lda, float beta,
                 const Output* outputs, const Finish* finish) const;

    void int8Product(ThreadPool& pool, bool transA, std::int64_t m, float alpha, const float* a, std::int64_t lda,
                     float beta, const std::vector<Part>& parts, const Output* outputs, const Finish* finish) const;

    std::shared_ptr<const Storage> storage_;
};

/// float -> BF16, round to nearest even, NaN kept a (quiet) NaN.
std::uint16_t floatToBfloat16(float f);
float bfloat16ToFloat(std::uint16_t h);

}  // namespace compute
