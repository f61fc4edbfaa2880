#pragma once

#include <cstddef>
#include <cstdint>

namespace compute {

/// The integer units an int8 product runs on.
enum class Int8Units {
    portable,  // plain C++: the reference the vector paths agree with to the last bit of their sums
    avx2,      // pairs of byte products summed to 16 bits (vpmaddubsw), then to 32 (vpmaddwd)
    avxVnni,   // four byte products summed to 32 bits in one instruction (AVX-VNNI)
};

/// How a row of A is multiplied with int8 weights (Int8Product::quantizeRow decides).
enum class Int8Row {
    quantised,  // in int8 by multiply; also a row holding a NaN, every output of which is NaN there
    split,      // a few values far larger than the others, which would leave the others a step or
                // two, are taken out of the row (Int8Product::Outliers) and multiplied in float
                // (addOutliers); the rest is quantised over its own range and multiplied in int8
    coarse,     // more such values than a row may take out: its outputs come from the weights as
                // floats (unpackBlock, multiplyFloats)
    wide,       // int8 cannot carry it (an infinity, a range beyond 2^100 or below 2^-100):
                // multiplyRow gives its outputs
};

/// Products of prepared int8 weights with fp32 activations, for processors without BF16 units:
/// C (m x n) = alpha * A (m x k) * W (k x n) + (bias | beta * C), row-major.
///
/// W is quantised once, per output column: w ≈ scale_j * q (q a signed byte, |q| <= 127, the
/// column's largest magnitude mapped to 127); a column holding a NaN or an infinity gets the scale
/// NaN, so that its outputs are NaN. Each row of A is quantised when it is multiplied,
/// over its own range [min(row, 0), max(row, 0)]: a ≈ scale_i * (q - zero_i), q an unsigned byte
/// of 7 bits (0..127). Seven bits keep the sum of two byte products within 16 bits
/// (2 x 127 x 127 < 32768), so the AVX2 path never saturates and every path gets the same exact
/// int32 sums; the zero point costs one product per output (zero_i times the column's sum of q,
/// kept with the weights).
///
/// Depths of up to kLargestDepth. The exact sums are int32 over spans of kSpanDepth depths, whose
/// sums cannot pass 2^31 (127 x 127 x 131,072 < 2^31), added in 64 bits where k has more than one.
///
/// A row is kept in int8 only where its quantisation error, as a share of the row, is at most
/// kCoarsestRow: taken as half a step's uniform error (step^2 / 12) for each value that is not
/// zero, against the row's quantised values (sum of (q - zero)^2 steps^2), both exact integers, so
/// the choice is the same whichever path quantised the row and however many rows came with it.
/// A row past it is split (Int8Row::split): its largest values, the fewest (at most
/// kMostOutliers) that leave a rest int8 carries within the same limit, are multiplied in float
/// and the rest in int8, quantised over the rest's own range (the values taken out count as
/// zeros). A row that would need more is coarse and multiplied in float as a whole.
///
/// Packed layout: blocks of 64 columns (as the BF16 layout of prepared weights), each holding
/// k / 4 groups (k padded with zeros to a multiple of 4) of 64 columns x 4 consecutive depths as
/// bytes, then the 64 column scales (float) and the 64 column sums of q (int32).
struct Int8Product {
    static constexpr std::int64_t kBlockColumns = 64;
    /// The deepest product int8 runs: its column sums of q (at most 127 each) stay within int32.
    static constexpr std::int64_t kLargestDepth = std::int64_t{1} << 24;
    /// Depths whose exact sums are added in int32 before they are widened.
    static constexpr std::int64_t kSpanDepth = std::int64_t{1} << 17;
    /// The largest share of a row its estimated quantisation error may be for int8 to carry it.
    /// Rows of random values have 1 to 2 % (uniform 0.8 %; normal 1.4 % at depth 384, 1.6 % at
    /// 1024, 2.0 % at 131,072; a ReLU's output 0.7 to 1.1 %; Laplace 1.9 % at 384, 3.3 % from
    /// 16,384); one value 10 times the others' largest, or two channels of ±10 in a normal row,
    /// 3.2 to 4.5 %; of ±60, 6 to 26 %. The estimate follows the error measured on products
    /// (normal rows 1.5 %, one value 20 times the others 5.5 %, at depth 1024).
    static constexpr double kCoarsestRow = 1.0 / 32;
    /// The most values a row may have multiplied in float beside its int8 product. Outlier
    /// channels of transformers' layer norms are a handful per row; a row needing more is spread
    /// too widely for a few floats to help, and is multiplied in float as a whole.
    static constexpr int kMostOutliers = 16;

    /// The values of a split row multiplied in float: `count` of them, by increasing depth.
    struct Outliers {
        int count = 0;
        std::int32_t depth[kMostOutliers];
        float value[kMostOutliers];
    };

    /// Bytes of one block of 64 columns for depth k.
    static std::size_t blockBytes(std::int64_t k);
    /// Bytes of a quantised row of A of depth k (k padded to a multiple of 4).
    static std::int64_t rowBytes(std::int64_t k) { return (k + 3) / 4 * 4; }

    /// Packs `count` (<= 64) columns, given as `count` rows of k floats, into one zeroed block.
    static void packBlock(const float* columns, std::int64_t count, std::int64_t k, void* block);

    /// One row of k floats, `stride` apart, to rowBytes(k) bytes (padding zero) with its scale and
    /// zero point. A row int8 cannot carry (one holding a NaN or an infinity, or whose range is
    /// beyond 2^100 or below 2^-100 and not 0) gets the scale NaN: multiply gives NaN for each of
    /// its outputs. Returns how the row's outputs are had: quantised for a row int8 carries and
    /// for one holding a NaN (every output of which is NaN, as in the float product), split for
    /// a row whose largest values are taken out (`outliers`; their bytes hold the zero point, and
    /// multiply gives the rest's outputs, to which addOutliers adds theirs), coarse for a row
    /// quantised beyond kCoarsestRow even so, wide for the others. `outliers` is empty unless the
    /// row is split.
    static Int8Row quantizeRow(const float* x, std::int64_t stride, std::int64_t k, std::uint8_t* q, float& scale,
                               std::int32_t& zero, Outliers& outliers);
    /// Adds a split row's outliers times `columns` columns of packed W starting at the start of a
    /// block to the row's outputs `c` (multiply's, alpha and the bias or beta * C already in them):
    /// alpha * scale_j * (sum over the outliers, by depth, of value * q_j) for column j, in float.
    static void addOutliers(const Outliers& outliers, const void* blocks, std::int64_t k, std::int64_t columns, float alpha,
                            float* c);
    /// The same for `rows` split rows at once, row r's outliers `outliers[r]` and its outputs
    /// `c[r]`: each row's outputs as its own call gives them.
    static void addOutliers(const Outliers* const* outliers, float* const* c, std::int64_t rows, const void* blocks,
                            std::int64_t k, std::int64_t columns, float alpha);

    /// A packed block's weights as floats (64 x k of them): four tiles of 16 columns, each k rows
    /// of its 16 columns side by side; each weight its column's scale times its byte (NaN for a
    /// column stored with the scale NaN, 0 past the block's `count` columns).
    static void unpackBlock(const void* block, std::int64_t count, std::int64_t k, float* weights);
    /// Rows [0, rows) of A (dense rows of k floats, `lda` apart) times `columns` (<= 64) columns
    /// of an unpacked block, in float: C as multiply has it, rows `ldc` apart. Each output is
    /// summed over the depth in order, so a row's outputs are the same with any other rows.
    static void multiplyFloats(const float* a, std::int64_t lda, std::int64_t rows, const float* weights, std::int64_t k,
                               std::int64_t columns, float alpha, float beta, const float* bias, float* c, std::int64_t ldc);

    /// One row of k floats, `stride` apart, times `columns` columns of packed W from their
    /// dequantised values, summed in double, then C as multiply has it: for the rows whose
    /// outputs multiply cannot give (quantizeRow says wide). A NaN in the row or in a column
    /// gives NaN, an infinity an infinity (NaN where it meets a weight stored as 0, or one of the
    /// opposite sign's infinities). With beta it reads C's old values: it runs before multiply
    /// writes NaN over the row.
    static void multiplyRow(const float* x, std::int64_t stride, std::int64_t k, const void* blocks, std::int64_t columns,
                            float alpha, float beta, const float* bias, float* c);

    /// Rows [0, rows) of quantised A (rows `ldq` bytes apart, their scales and zero points) times
    /// `columns` columns of packed W starting at the start of a block: C as above, rows `ldc` apart.
    static void multiply(const std::uint8_t* q, std::int64_t ldq, const float* scales, const std::int32_t* zeros,
                         std::int64_t rows, const void* blocks, std::int64_t k, std::int64_t columns, float alpha,
                         float beta, const float* bias, float* c, std::int64_t ldc);
    /// The same on the given units (for tests of each path).
    static void multiply(Int8Units units, const std::uint8_t* q, std::int64_t ldq, const float* scales,
                         const std::int32_t* zeros, std::int64_t rows, const void* blocks, std::int64_t k,
                         std::int64_t columns, float alpha, float beta, const float* bias, float* c, std::int64_t ldc);

    /// The best units this processor has under the cap: AVX-VNNI, else AVX2 (with FMA and F16C),
    /// else portable.
    static Int8Units units();
    /// Whether products of prepared weights use int8 where the precision rule allows reduced
    /// precision: the processor has AVX2 (every processor with AVX-512 has it too) and no BF16
    /// dot-product units, which take precedence.
    static bool available();
    /// Whether `units` run on this processor under the cap.
    static bool runs(Int8Units units);
};

}  // namespace compute
