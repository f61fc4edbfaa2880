#include "Platform/Compute/Bfloat16Attention.hpp"
#include "Platform/Compute/Bfloat16Product.hpp"
#include "Platform/Compute/PreparedWeights.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace attention_kernel_test {

using compute::Bfloat16Attention;

float roundedToBfloat16(float v) { return compute::bfloat16ToFloat(compute::floatToBfloat16(v)); }

// One tile of query rows against keys and values (and shifted position scores), packed and
// attended as the interpreter does, against softmax and products in double over the same
// BF16-rounded operands: only the accumulation and the probabilities' own rounding to BF16 may
// differ. Shapes: the diarizer's (depths 64 and 24 over 390 keys), the Whisper encoder's (depth
// 64 over 1500 frames, a query bias and no positions), partial tiles, key counts and
// depths that are odd or end inside a vector, a depth of two, value depths over 64 (more than
// one group of columns), shifts of the relative-position rule and irregular ones.
TEST(Bfloat16Attention, MatchesSoftmaxAndProductsInDoubleOverTheRoundedOperands) {
    if (!Bfloat16Attention::available()) {
        GTEST_SKIP() << "no AVX-512 BF16";
    }
    struct Case {
        std::int64_t rows, keys, depth, valueDepth;
        bool positional;
        std::int64_t irregularSpread;  ///< 0: one less a row from keys / 3 + rows - 1 (as relative positions); else random up to this
        bool negativeScale = false;    ///< the softmax's greatest term then comes from the least score
    };
    const Case cases[] = {
        {8, 390, 64, 64, true, 0},  {8, 390, 24, 24, false, 0}, {5, 33, 24, 24, false, 0}, {8, 17, 21, 21, true, 0},
        {3, 100, 2, 80, false, 0},  {8, 50, 130, 40, true, 20}, {1, 1, 7, 9, true, 0},     {6, 75, 33, 150, true, 3},
        {7, 40, 16, 40, false, 0, true}, {8, 1500, 64, 64, false, 0},
    };
    std::mt19937 random(11);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (const Case& c : cases) {
        const std::int64_t R = c.rows, S = c.keys, E = c.depth, EV = c.valueDepth;
        const auto values = [&](std::int64_t n) {
            std::vector<float> v(static_cast<std::size_t>(n));
            for (float& x : v) x = uniform(random);
            return v;
        };
        // Query rows 3 * E apart, keys and values with rows of their own strides, as in a tensor
        // whose heads are interleaved.
        const std::int64_t qStride = 3 * E, kStride = E + 5, vStride = EV + 2;
        const auto q = values(R * qStride), pq = values(R * qStride), k = values(S * kStride), v = values(S * vStride);
        const auto qBias = values(E), pBias = values(E);
        std::vector<std::int64_t> shift(static_cast<std::size_t>(R));
        for (std::int64_t r = 0; r < R; ++r) {
            shift[r] = c.irregularSpread ? std::uniform_int_distribution<std::int64_t>(0, c.irregularSpread)(random) : S / 3 + R - 1 - r;
        }
        const std::int64_t P = *std::max_element(shift.begin(), shift.end()) + S;  // the last row reaches the end
        const auto pos = values(P * E);

        std::vector<std::uint16_t> keys(static_cast<std::size_t>(Bfloat16Attention::keySize(S, E)), 0xffff);
        std::vector<std::uint16_t> packedValues(static_cast<std::size_t>(Bfloat16Attention::valueSize(S, EV)), 0xffff);
        std::vector<std::uint16_t> positions(static_cast<std::size_t>(Bfloat16Attention::keySize(P, E)), 0xffff);
        for (std::int64_t chunk = 0; chunk < Bfloat16Attention::keyChunks(S); ++chunk) {
            Bfloat16Attention::packKeys(k.data(), kStride, S, E, chunk, keys.data());
        }
        for (std::int64_t chunk = 0; chunk < Bfloat16Attention::valueChunks(S); ++chunk) {
            Bfloat16Attention::packValues(v.data(), vStride, S, EV, chunk, packedValues.data());
        }
        for (std::int64_t chunk = 0; chunk < Bfloat16Attention::keyChunks(P); ++chunk) {
            Bfloat16Attention::packKeys(pos.data(), E, P, E, chunk, positions.data());
        }
        const float scale = (c.negativeScale ? -1.5f : 1.0f) / std::sqrt(static_cast<float>(E));
        const std::int64_t outStride = EV + 3;
        std::vector<float> out(static_cast<std::size_t>(R * outStride), 12345.0f);
        Bfloat16Attention::Tile t;
        t.rows = R;
        t.keys = S;
        t.depth = E;
        t.valueDepth = EV;
        t.query = q.data();
        t.queryStride = qStride;
        t.queryBias = qBias.data();
        t.packedKeys = keys.data();
        t.packedValues = packedValues.data();
        if (c.positional) {
            t.positionQuery = pq.data();
            t.positionQueryStride = qStride;
            t.positionBias = pBias.data();
            t.packedPositions = positions.data();
            t.shift = shift.data();
        }
        t.scale = scale;
        t.out = out.data();
        t.outStride = outStride;
        Bfloat16Attention::attend(t);

        for (std::int64_t r = 0; r < R; ++r) {
            std::vector<double> s(static_cast<std::size_t>(S));
            double most = -INFINITY;
            for (std::int64_t j = 0; j < S; ++j) {
                double sum = 0;
                for (std::int64_t e = 0; e < E; ++e) {
                    sum += double(roundedToBfloat16(q[r * qStride + e] + qBias[e])) * roundedToBfloat16(k[j * kStride + e]);
                    if (c.positional) {
                        sum += double(roundedToBfloat16(pq[r * qStride + e] + pBias[e])) * roundedToBfloat16(pos[(shift[r] + j) * E + e]);
                    }
                }
                s[j] = sum * scale;
                most = std::max(most, s[j]);
            }
            double total = 0;
            for (double& x : s) total += (x = std::exp(x - most));
            for (std::int64_t d = 0; d < EV; ++d) {
                double expected = 0;
                for (std::int64_t j = 0; j < S; ++j) expected += s[j] / total * roundedToBfloat16(v[j * vStride + d]);
                ASSERT_NEAR(out[r * outStride + d], expected, 4e-3)
                    << "rows " << R << ", keys " << S << ", depth " << E << ", value depth " << EV << ": row " << r << ", column " << d;
            }
            for (std::int64_t d = EV; d < outStride; ++d) ASSERT_EQ(out[r * outStride + d], 12345.0f) << "written past the row";
        }
    }
}

}  // namespace attention_kernel_test
