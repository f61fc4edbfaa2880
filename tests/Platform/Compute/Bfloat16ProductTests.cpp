#include "Platform/Compute/Bfloat16Product.hpp"
#include "Platform/Compute/PreparedWeights.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Attention's two products as their callers hand them over, already in BF16: queries by keys
// (B as n rows of k) and probabilities by values (B as k rows of n), with odd tails and a single
// element. The reference multiplies the same BF16 values exactly, so only the accumulation
// differs; the queries go through the scaled conversion.
TEST(Bfloat16Product, AttentionProductsOfBothLayoutsMatchPlainProducts) {
    if (!compute::reducedPrecisionAvailable()) {
        GTEST_SKIP() << "no BF16 units";
    }
    struct Shape {
        std::int64_t m, n, k;
    };
    for (const Shape& shape : {Shape{1, 1, 1}, Shape{13, 50, 37}, Shape{128, 1500, 64}, Shape{92, 64, 1500}}) {
        const auto m = static_cast<std::size_t>(shape.m), n = static_cast<std::size_t>(shape.n), k = static_cast<std::size_t>(shape.k);
        std::vector<float> a(m * k), b(n * k);
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(0.7f * static_cast<float>(i));
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::cos(0.3f * static_cast<float>(i));
        std::vector<std::uint16_t> a16(a.size()), bColumns(b.size()), bRows(b.size());
        compute::convertToBfloat16(a.data(), a16.data(), a.size(), 0.5f);
        compute::convertToBfloat16(b.data(), bColumns.data(), b.size());
        for (std::size_t j = 0; j < n; ++j) for (std::size_t d = 0; d < k; ++d) bRows[d * n + j] = bColumns[j * k + d];
        std::vector<float> want(m * n);
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                double sum = 0.0;
                for (std::size_t d = 0; d < k; ++d) {
                    sum += static_cast<double>(compute::bfloat16ToFloat(a16[i * k + d])) * compute::bfloat16ToFloat(bColumns[j * k + d]);
                }
                want[i * n + j] = static_cast<float>(sum);
            }
        }
        for (const compute::Bfloat16Layout layout : {compute::Bfloat16Layout::columns, compute::Bfloat16Layout::rows}) {
            const bool columns = layout == compute::Bfloat16Layout::columns;
            std::vector<float> got(m * n, 1e9f);
            compute::Bfloat16Product{.m = shape.m, .n = shape.n, .k = shape.k, .layout = layout}
                .run(a16.data(), columns ? bColumns.data() : bRows.data(), got.data());
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_NEAR(got[i], want[i], 1e-4f * (1.0f + std::sqrt(static_cast<float>(k))))
                    << "shape " << shape.m << "x" << shape.n << "x" << shape.k << (columns ? " columns" : " rows") << " at " << i;
            }
        }
    }
}

// Rows of a transposed operand converted to BF16 rows (a convolution's channels-first input):
// whole 16 x 16 blocks and the edges around them, from a row offset, must give exactly the
// values and rounding of converting each value on its own.
TEST(Bfloat16Product, TransposedRowsConvertAsEachValueOnItsOwn) {
    struct Case {
        std::int64_t m, k, first, rows;
    };
    const Case cases[] = {{16, 16, 0, 16}, {390, 512, 0, 390}, {390, 512, 25, 25}, {37, 53, 3, 33}, {15, 40, 0, 15}, {48, 7, 16, 32}};
    for (const Case& c : cases) {
        const std::int64_t ld = c.m + 5;
        std::vector<float> a(static_cast<std::size_t>(c.k * ld));
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(0.37f * static_cast<float>(i)) * 3.0f;
        std::vector<std::uint16_t> out(static_cast<std::size_t>(c.rows * c.k), 0xffff);
        compute::convertRowsToBfloat16(a.data(), ld, true, c.first, c.rows, c.k, 0.5f, out.data());
        for (std::int64_t i = 0; i < c.rows; ++i) {
            for (std::int64_t p = 0; p < c.k; ++p) {
                ASSERT_EQ(out[i * c.k + p], compute::floatToBfloat16(a[p * ld + c.first + i] * 0.5f))
                    << c.m << "x" << c.k << " from " << c.first << " at " << i << ", " << p;
            }
        }
    }
}

}  // namespace
