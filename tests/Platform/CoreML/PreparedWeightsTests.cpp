// Linear, matmul and convolution with weights large enough to be converted once at load (BF16
// where the processor has it, unless MURMLY_COMPUTE_FP32 is set): the same program on either
// path against a float64 reference, a weight shared by two operations, and a weight that a
// later operation also reads as a plain value; 2-D convolutions whose weights are converted for
// their many output positions, over a batch whose first two rows are the same and whose third
// differs from them in its last value only; and matmul of two computed tensors (BF16 for both
// operands on the fast path) with every kind of batch broadcasting and transposition.

#include "ModelTestSupport.hpp"
#include "tools/model-writer/MilProgram.hpp"
#include "tools/model-writer/ModelFolder.hpp"
#include "tools/model-writer/WeightFileWriter.hpp"

#include "Platform/Compute/Half.hpp"
#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace coreml {
namespace {

using testing::randomHalves;

TEST(PreparedWeights, LinearMatmulAndConvolutionMatchAFloat64Reference) {
    constexpr long T = 21, D = 256, H = 192, N = 136, C = 160, K = 3;
    std::mt19937 random(5);
    const auto w1 = randomHalves(H * D, 1.0f / 16, random);
    const auto b1 = randomHalves(H, 0.5f, random);
    const auto w2 = randomHalves(H * N, 1.0f / 14, random);
    const auto w3 = randomHalves(C * N * K, 1.0f / 20, random);
    modelwriter::WeightFileWriter weights;
    modelwriter::MilProgram p(weights);
    const std::string linearW = p.values("w1", {H, D}, w1);
    const std::string linearB = p.values("b1", {H}, b1);
    const std::string matmulW = p.values("w2", {H, N}, w2);
    const std::string convW = p.values("w3", {C, N, K}, w3);
    const std::string h = p.op({1, T, H}, "linear", "bias = " + linearB + ", weight = " + linearW + ", x = x", "fp32");
    const std::string m = p.op({1, T, N}, "matmul", "transpose_x = bool(false), transpose_y = bool(false), x = " + h + ", y = " + matmulW, "fp32");
    const std::string t = p.op({1, N, T}, "transpose", "perm = " + modelwriter::MilProgram::ints({0, 2, 1}) + ", x = " + m, "fp32");
    p.named("y", {1, C, T}, "conv",
            "dilations = " + modelwriter::MilProgram::ints({1}) + ", groups = int32(1), pad = " + modelwriter::MilProgram::ints({1, 1}) +
                ", pad_type = string(\"custom\"), strides = " + modelwriter::MilProgram::ints({1}) + ", weight = " + convW + ", x = " + t,
            "fp32");
    // The linear weight once more, as a plain value: it must still be there after its conversion.
    p.named("norm", {}, "reduce_sum_square", "axes = " + modelwriter::MilProgram::ints({0, 1}) + ", keep_dims = bool(false), x = " + linearW, "fp32");
    testing::TempFolder folder;
    const std::string mil = p.program("test", "tensor<fp32, [1, " + std::to_string(T) + ", " + std::to_string(D) + "]> x", "y, norm");
    MLModel model(modelwriter::writeModelFolder(folder.path() / "prepared.mlmodelc", mil, weights.bytes()));

    const auto input = randomHalves(T * D, 1.0f, random);
    auto x = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, T, D}, MLMultiArrayDataType::float32);
    for (std::size_t k = 0; k < input.size(); ++k) x->setValue(static_cast<std::int64_t>(k), input[k]);
    auto result = model.prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", x}}));

    std::vector<double> hv(T * H), mv(T * N), yv(C * T);
    for (long r = 0; r < T; ++r) {
        for (long o = 0; o < H; ++o) {
            double s = b1[o];
            for (long i = 0; i < D; ++i) s += static_cast<double>(input[r * D + i]) * w1[o * D + i];
            hv[r * H + o] = s;
        }
        for (long o = 0; o < N; ++o) {
            double s = 0;
            for (long i = 0; i < H; ++i) s += hv[r * H + i] * w2[i * N + o];
            mv[r * N + o] = s;
        }
    }
    for (long o = 0; o < C; ++o) {
        for (long r = 0; r < T; ++r) {
            double s = 0;
            for (long i = 0; i < N; ++i) {
                for (long k = 0; k < K; ++k) {
                    const long at = r + k - 1;
                    if (at >= 0 && at < T) s += mv[at * N + i] * w3[(o * N + i) * K + k];
                }
            }
            yv[o * T + r] = s;
        }
    }
    double norm = 0;
    for (float w : w1) norm += static_cast<double>(w) * w;

    const auto y = testing::valuesOf(*result->featureValue("y")->multiArrayValue());
    ASSERT_EQ(y.size(), yv.size());
    // Outputs are of order one; BF16 keeps 8 significant bits per operand through three products.
    const double tolerance = compute::reducedPrecisionPrepared() ? 3e-2 : 1e-4;
    for (std::size_t k = 0; k < y.size(); ++k) {
        ASSERT_NEAR(y[k], yv[k], tolerance) << "element " << k;
    }
    EXPECT_NEAR(testing::valuesOf(*result->featureValue("norm")->multiArrayValue())[0], norm, 1e-3 * norm);
}


// A linear layer's product applies the silu, relu or constant factor that alone reads its result as it writes it
// (rows enough for every thread to take whole rows); a result read by something else too is
// left as it is for its other reader.
TEST(PreparedWeights, ActivationsAfterALinearMatchAFloat64Reference) {
    constexpr long T = 136, D = 256, H = 192, N = 160;
    std::mt19937 random(9);
    const auto w1 = randomHalves(H * D, 1.0f / 16, random);
    const auto b1 = randomHalves(H, 0.5f, random);
    const auto w2 = randomHalves(N * H, 1.0f / 14, random);
    modelwriter::WeightFileWriter weights;
    modelwriter::MilProgram p(weights);
    const std::string first = p.values("w1", {H, D}, w1);
    const std::string bias = p.values("b1", {H}, b1);
    const std::string second = p.values("w2", {N, H}, w2);
    std::string h = p.op({1, T, H}, "linear", "bias = " + bias + ", weight = " + first + ", x = x", "fp32");
    h = p.op({1, T, H}, "silu", "x = " + h, "fp32");
    const std::string g = p.op({1, T, N}, "linear", "weight = " + second + ", x = " + h, "fp32");
    p.named("y", {1, T, N}, "relu", "x = " + g, "fp32");
    const std::string raw = p.op({1, T, N}, "linear", "weight = " + second + ", x = " + h, "fp32");
    p.named("activated", {1, T, N}, "relu", "x = " + raw, "fp32");
    p.named("plain", {1, T, N}, "identity", "x = " + raw, "fp32");
    const std::string half = p.op({1, T, N}, "linear", "weight = " + second + ", x = " + h, "fp32");
    p.named("scaled", {1, T, N}, "mul", "x = fp32(-0x1p-1), y = " + half, "fp32");
    testing::TempFolder folder;
    const std::string mil = p.program("test", "tensor<fp32, [1, " + std::to_string(T) + ", " + std::to_string(D) + "]> x",
                                      "y, activated, plain, scaled");
    MLModel model(modelwriter::writeModelFolder(folder.path() / "activations.mlmodelc", mil, weights.bytes()));

    const auto input = randomHalves(T * D, 1.0f, random);
    auto result = model.prediction(MLDictionaryFeatureProvider(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", testing::floatArray({1, T, D}, input)}}));

    std::vector<double> hv(T * H), gv(T * N);
    for (long r = 0; r < T; ++r) {
        for (long o = 0; o < H; ++o) {
            double s = b1[o];
            for (long i = 0; i < D; ++i) s += static_cast<double>(input[r * D + i]) * w1[o * D + i];
            hv[r * H + o] = s / (1 + std::exp(-s));
        }
        for (long o = 0; o < N; ++o) {
            double s = 0;
            for (long i = 0; i < H; ++i) s += hv[r * H + i] * w2[o * H + i];
            gv[r * N + o] = s;
        }
    }
    const double tolerance = compute::reducedPrecisionPrepared() ? 3e-2 : 1e-4;
    const auto y = testing::valuesOf(*result->featureValue("y")->multiArrayValue());
    const auto activated = testing::valuesOf(*result->featureValue("activated")->multiArrayValue());
    const auto plain = testing::valuesOf(*result->featureValue("plain")->multiArrayValue());
    const auto scaled = testing::valuesOf(*result->featureValue("scaled")->multiArrayValue());
    ASSERT_EQ(y.size(), gv.size());
    ASSERT_EQ(plain.size(), gv.size());
    int negative = 0;
    for (std::size_t k = 0; k < gv.size(); ++k) {
        ASSERT_NEAR(y[k], std::max(gv[k], 0.0), tolerance) << "element " << k;
        ASSERT_NEAR(activated[k], std::max(gv[k], 0.0), tolerance) << "element " << k;
        ASSERT_NEAR(plain[k], gv[k], tolerance) << "element " << k;
        ASSERT_NEAR(scaled[k], -0.5 * gv[k], tolerance) << "element " << k;
        negative += gv[k] < -tolerance ? 1 : 0;
    }
    EXPECT_GT(negative, static_cast<int>(gv.size() / 4));  // the relu had something to do
}

// A weight a prediction step reads as plain values before a later product converts it must
// keep its values; a table computed at load through a projection and a transpose (whose
// intermediates are dropped) still gives the right product, and the table itself, read again
// at every prediction afterwards, stays.
TEST(PreparedWeights, ValuesReadAtRunTimeOutliveConversionAndLoadTimeFolding) {
    constexpr long T = 5, D = 160, H = 128, P = 24, E = 112;
    std::mt19937 random(11);
    const auto w = randomHalves(H * D, 1.0f / 16, random);
    const auto w2 = randomHalves(D * E, 1.0f / 14, random);
    const auto table = randomHalves(P * E, 1.0f, random);
    using modelwriter::MilProgram;
    modelwriter::WeightFileWriter weights;
    MilProgram p(weights);
    const std::string weight = p.values("w", {H, D}, w);
    const std::string projection = p.values("w2", {D, E}, w2);
    const std::string pe = p.values("pe", {P, E}, table);
    p.named("scaled", {H, D}, "mul", "x = " + weight + ", y = s", "fp32");
    p.named("h", {1, T, H}, "linear", "weight = " + weight + ", x = x", "fp32");
    const std::string projected = p.op({P, D}, "linear", "weight = " + projection + ", x = " + pe, "fp32");
    const std::string folded = p.op({D, P}, "transpose", "perm = " + MilProgram::ints({1, 0}) + ", x = " + projected, "fp32");
    p.named("y", {1, T, P}, "matmul", "transpose_x = bool(false), transpose_y = bool(false), x = x, y = " + folded, "fp32");
    p.named("table", {P, E}, "mul", "x = " + pe + ", y = s", "fp32");
    testing::TempFolder folder;
    const std::string mil = p.program("test", "tensor<fp32, [1, " + std::to_string(T) + ", " + std::to_string(D) + "]> x, tensor<fp32, [1]> s",
                                      "scaled, h, y, table");
    MLModel model(modelwriter::writeModelFolder(folder.path() / "folded.mlmodelc", mil, weights.bytes()));

    const auto input = randomHalves(T * D, 1.0f, random);
    auto x = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, T, D}, MLMultiArrayDataType::float32);
    for (std::size_t k = 0; k < input.size(); ++k) x->setValue(static_cast<std::int64_t>(k), input[k]);
    auto s = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::float32);
    s->setValue(0, 2.0);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first prediction" : "second prediction");
        const auto result = model.prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", x}, {"s", s}}));
        const auto scaled = testing::valuesOf(*result->featureValue("scaled")->multiArrayValue());
        ASSERT_EQ(scaled.size(), w.size());
        for (std::size_t k = 0; k < w.size(); ++k) ASSERT_EQ(scaled[k], 2.0 * w[k]) << "element " << k;
        const auto scaledTable = testing::valuesOf(*result->featureValue("table")->multiArrayValue());
        ASSERT_EQ(scaledTable.size(), table.size());
        for (std::size_t k = 0; k < table.size(); ++k) ASSERT_EQ(scaledTable[k], 2.0 * table[k]) << "table element " << k;

        const double tolerance = compute::reducedPrecisionPrepared() ? 3e-2 : 1e-4;
        const auto h = testing::valuesOf(*result->featureValue("h")->multiArrayValue());
        const auto y = testing::valuesOf(*result->featureValue("y")->multiArrayValue());
        ASSERT_EQ(h.size(), static_cast<std::size_t>(T * H));
        ASSERT_EQ(y.size(), static_cast<std::size_t>(T * P));
        for (long r = 0; r < T; ++r) {
            for (long o = 0; o < H; ++o) {
                double sum = 0;
                for (long i = 0; i < D; ++i) sum += static_cast<double>(input[r * D + i]) * w[o * D + i];
                ASSERT_NEAR(h[r * H + o], sum, tolerance) << "h row " << r << ", column " << o;
            }
            for (long q = 0; q < P; ++q) {
                double sum = 0;
                for (long i = 0; i < D; ++i) {
                    double projectedValue = 0;
                    for (long e = 0; e < E; ++e) projectedValue += static_cast<double>(table[q * E + e]) * w2[i * E + e];
                    sum += static_cast<double>(input[r * D + i]) * projectedValue;
                }
                ASSERT_NEAR(y[r * P + q], sum, 4 * tolerance * std::max(1.0, std::abs(sum))) << "y row " << r << ", column " << q;
            }
        }
    }
}


TEST(PreparedWeights, SpatialConvolutionsOfABatchMatchAFloat64Reference) {
    struct Case {
        const char* name;
        long cin, cout, k, h, w, stride, dilation;
        long pad[4];  ///< top, bottom, left, right
        bool oneD = false;  ///< [N, C, w] input, h 1
    };
    // 6,912, 20,000 and 20,480 weights: below and above the size at which any layer's weights are
    // converted; 1x1 layers of stride one multiply [C, positions] planes directly, here over
    // fewer and more positions than a product splits into row ranges.
    const Case cases[] = {
        {"3x3 stride two, uneven padding", 24, 32, 3, 64, 48, 2, 1, {1, 0, 1, 1}},
        {"5x5 dilated, no padding", 32, 25, 5, 19, 30, 1, 2, {0, 0, 0, 0}},
        {"1x1 stride two", 128, 160, 1, 9, 14, 2, 1, {0, 0, 0, 0}},
        {"1x1 over a plane", 128, 160, 1, 9, 14, 1, 1, {0, 0, 0, 0}},
        {"1-D pointwise, few positions", 192, 136, 1, 1, 37, 1, 1, {0, 0, 0, 0}, true},
        {"1-D pointwise, many positions", 96, 200, 1, 1, 1100, 1, 1, {0, 0, 0, 0}, true},
        // A residual block's layer: its positions split into tiles that end inside output rows.
        {"3x3 same padding, many positions", 32, 48, 3, 37, 29, 1, 1, {1, 1, 1, 1}},
        // Few positions: the output channels shared out among the threads.
        {"3x3 many channels, few positions", 16, 128, 3, 2, 64, 1, 1, {1, 1, 1, 1}},
        // Output rows of 64 positions and more: patches gathered from the planes.
        {"3x3 same padding, wide rows", 32, 48, 3, 9, 70, 1, 1, {1, 1, 1, 1}},
        {"3x3 stride two, uneven padding, wide rows", 24, 32, 3, 8, 131, 2, 1, {1, 0, 1, 1}},
    };
    using modelwriter::MilProgram;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr long N = 3;
        const long oh = (c.h + c.pad[0] + c.pad[1] - (c.k - 1) * c.dilation - 1) / c.stride + 1;
        const long ow = (c.w + c.pad[2] + c.pad[3] - (c.k - 1) * c.dilation - 1) / c.stride + 1;
        std::mt19937 random(7);
        const auto weight = randomHalves(static_cast<std::size_t>(c.cout * c.cin * c.k * c.k), 1.0f / static_cast<float>(c.k * 6), random);
        const auto bias = randomHalves(static_cast<std::size_t>(c.cout), 0.5f, random);
        modelwriter::WeightFileWriter weights;
        MilProgram p(weights);
        const auto spatial = [&](std::vector<std::int64_t> both, std::vector<std::int64_t> last) { return c.oneD ? last : both; };
        const std::vector<std::int64_t> yShape = spatial({N, c.cout, oh, ow}, {N, c.cout, ow});
        p.named("y", yShape, "conv",
                "bias = " + p.values("b", {c.cout}, bias) + ", dilations = " + MilProgram::ints(spatial({c.dilation, c.dilation}, {c.dilation})) +
                    ", groups = int32(1), pad = " + MilProgram::ints(spatial({c.pad[0], c.pad[1], c.pad[2], c.pad[3]}, {c.pad[2], c.pad[3]})) +
                    ", pad_type = string(\"custom\"), strides = " + MilProgram::ints(spatial({c.stride, c.stride}, {c.stride})) +
                    ", weight = " + p.values("w", spatial({c.cout, c.cin, c.k, c.k}, {c.cout, c.cin, c.k}), weight) + ", x = x",
                "fp32");
        testing::TempFolder folder;
        const std::string shape = std::to_string(N) + ", " + std::to_string(c.cin) + (c.oneD ? "" : ", " + std::to_string(c.h)) + ", " +
                                  std::to_string(c.w);
        MLModel model(modelwriter::writeModelFolder(folder.path() / "conv.mlmodelc", p.program("test", "tensor<fp32, [" + shape + "]> x", "y"),
                                                    weights.bytes()));
        const long image = c.cin * c.h * c.w;
        auto input = randomHalves(static_cast<std::size_t>(N * image), 1.0f, random);
        // Rows 0 and 1 alike; row 2 like them but for its last value.
        std::copy_n(input.begin(), image, input.begin() + image);
        std::copy_n(input.begin(), image, input.begin() + 2 * image);
        input.back() += 4.0f;
        auto x = std::make_shared<MLMultiArray>(spatial({N, c.cin, c.h, c.w}, {N, c.cin, c.w}), MLMultiArrayDataType::float32);
        for (std::size_t k = 0; k < input.size(); ++k) x->setValue(static_cast<std::int64_t>(k), input[k]);
        const auto result = model.prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", x}}));
        const auto y = testing::valuesOf(*result->featureValue("y")->multiArrayValue());
        ASSERT_EQ(y.size(), static_cast<std::size_t>(N * c.cout * oh * ow));
        // int8: the one large input value (4 above the others) widens the quantisation step of the
        // rows it is in to about a 25th, which moves their outputs by up to 0.07.
        const double tolerance = compute::int8Products() ? 0.1 : compute::reducedPrecisionProducts() ? 2e-2 : 1e-4;
        for (long n = 0; n < N; ++n) {
            for (long o = 0; o < c.cout; ++o) {
                for (long r = 0; r < oh; ++r) {
                    for (long q = 0; q < ow; ++q) {
                        double s = bias[o];
                        for (long i = 0; i < c.cin; ++i) {
                            for (long ky = 0; ky < c.k; ++ky) {
                                for (long kx = 0; kx < c.k; ++kx) {
                                    const long a = r * c.stride + ky * c.dilation - c.pad[0];
                                    const long b = q * c.stride + kx * c.dilation - c.pad[2];
                                    if (a < 0 || a >= c.h || b < 0 || b >= c.w) continue;
                                    s += static_cast<double>(input[((n * c.cin + i) * c.h + a) * c.w + b]) *
                                         weight[((o * c.cin + i) * c.k + ky) * c.k + kx];
                                }
                            }
                        }
                        const std::size_t at = static_cast<std::size_t>(((n * c.cout + o) * oh + r) * ow + q);
                        ASSERT_NEAR(y[at], s, tolerance) << "row " << n << ", channel " << o << ", position " << r << ", " << q;
                    }
                }
            }
        }
        const std::size_t row = static_cast<std::size_t>(c.cout * oh * ow);
        EXPECT_TRUE(std::equal(y.begin(), y.begin() + row, y.begin() + row)) << "equal rows give equal results";
    }
}

// A residual block, relu(conv2(relu(conv1(x))) + shortcut): with the shortcut x itself, whose add
// and activations the convolutions may take over, and with a 1x1 convolution of x computed after
// conv2 (as converters order a downsampling block), whose add has to stay a step of its own, and
// with a second input. The activation of conv1 is also an output in the second form, so conv1
// must leave it readable.
TEST(PreparedWeights, ResidualBlocksMatchAFloat64Reference) {
    using modelwriter::MilProgram;
    // Narrow rows (channels-last patches) and wide ones (patches from the planes).
    for (const long W : {11L, 70L}) {
        SCOPED_TRACE("width " + std::to_string(W));
        constexpr long N = 3, C = 24, H = 13;
        std::mt19937 random(11);
        const auto w1 = randomHalves(C * C * 9, 1.0f / 30, random);
        const auto w2 = randomHalves(C * C * 9, 1.0f / 30, random);
        const auto w3 = randomHalves(C * C, 1.0f / 8, random);
        const auto b1 = randomHalves(C, 0.5f, random);
        auto input = randomHalves(N * C * H * W, 1.0f, random);
        // Rows 0 and 1 alike (computed once), their shortcut rows apart in the third form.
        std::copy_n(input.begin(), C * H * W, input.begin() + C * H * W);
        const auto other = randomHalves(N * C * H * W, 1.0f, random);
        std::vector<double> hidden(N * C * H * W), block(N * C * H * W), projected(N * C * H * W);
        const auto conv3 = [&](const std::vector<float>& w, const auto& in, const std::vector<float>* bias,
                               std::vector<double>& out) {
            for (long n = 0; n < N; ++n)
                for (long o = 0; o < C; ++o)
                    for (long r = 0; r < H; ++r)
                        for (long q = 0; q < W; ++q) {
                            double s = bias ? (*bias)[o] : 0.0;
                            for (long i = 0; i < C; ++i)
                                for (long ky = 0; ky < 3; ++ky)
                                    for (long kx = 0; kx < 3; ++kx) {
                                        const long a = r + ky - 1, b = q + kx - 1;
                                        if (a >= 0 && a < H && b >= 0 && b < W)
                                            s += in[((n * C + i) * H + a) * W + b] *
                                                 w[((o * C + i) * 3 + ky) * 3 + kx];
                                    }
                            out[((n * C + o) * H + r) * W + q] = s;
                        }
        };
        conv3(w1, input, &b1, hidden);
        for (double& v : hidden)
            v = std::max(v, 0.0);
        conv3(w2, hidden, nullptr, block);
        for (long n = 0; n < N; ++n)
            for (long o = 0; o < C; ++o)
                for (long k = 0; k < H * W; ++k) {
                    double s = 0;
                    for (long i = 0; i < C; ++i)
                        s += input[(n * C + i) * H * W + k] * w3[o * C + i];
                    projected[(n * C + o) * H * W + k] = s;
                }
        const double tolerance = compute::reducedPrecisionPrepared() ? 3e-2 : 1e-4;
        // Form 3: the shortcut is the second input shifted by one column (a pad and a slice, which
        // the load merges into one rearranging copy added onto its reader's other operand).
        std::vector<double> shifted(N * C * H * W, 0.0);
        for (long k = 0; k < N * C * H * W; ++k)
            if (k % W != 0) shifted[k] = other[k - 1];
        for (const int form : {0, 1, 2, 3}) {
            const bool projectedShortcut = form == 1;
            SCOPED_TRACE(form == 0   ? "shortcut x itself"
                         : form == 1 ? "shortcut projected after the block"
                         : form == 2 ? "shortcut a second input"
                                     : "shortcut a shifted second input");
            modelwriter::WeightFileWriter weights;
            MilProgram p(weights);
            const std::string same = "dilations = " + MilProgram::ints({1, 1}) +
                                     ", groups = int32(1), pad = " + MilProgram::ints({1, 1, 1, 1}) +
                                     ", pad_type = string(\"custom\"), strides = " + MilProgram::ints({1, 1});
            const std::vector<long> shape{N, C, H, W};
            const std::string c1 = p.op(shape, "conv",
                                        "bias = " + p.values("b1", {C}, b1) + ", " + same +
                                            ", weight = " + p.values("w1", {C, C, 3, 3}, w1) + ", x = x",
                                        "fp32");
            const std::string r1 = projectedShortcut ? p.named("hidden", shape, "relu", "x = " + c1, "fp32")
                                                     : p.op(shape, "relu", "x = " + c1, "fp32");
            const std::string c2 =
                p.op(shape, "conv", same + ", weight = " + p.values("w2", {C, C, 3, 3}, w2) + ", x = " + r1,
                     "fp32");
            std::string shortcut = form >= 2 ? "z" : "x";
            if (form == 3) {
                const std::string padded =
                    p.op({N, C, H, W + 1}, "pad",
                         "constant_val = fp32(0x0p+0), mode = string(\"constant\"), pad = " +
                             MilProgram::ints({0, 0, 0, 0, 0, 0, 1, 0}) + ", x = z",
                         "fp32");
                shortcut = p.op(shape, "slice_by_index",
                                "begin = " + MilProgram::ints({0, 0, 0, 0}) + ", end = " + MilProgram::ints({N, C, H, W}) +
                                    ", x = " + padded,
                                "fp32");
            }
            if (projectedShortcut) {
                shortcut = p.op(shape, "conv",
                                "dilations = " + MilProgram::ints({1, 1}) +
                                    ", groups = int32(1), pad = " + MilProgram::ints({0, 0, 0, 0}) +
                                    ", pad_type = string(\"custom\"), strides = " + MilProgram::ints({1, 1}) +
                                    ", weight = " + p.values("w3", {C, C, 1, 1}, w3) + ", x = x",
                                "fp32");
            }
            const std::string sum = p.op(shape, "add", "x = " + c2 + ", y = " + shortcut, "fp32");
            p.named("y", shape, "relu", "x = " + sum, "fp32");
            testing::TempFolder folder;
            MLModel model(modelwriter::writeModelFolder(
                folder.path() / "block.mlmodelc",
                p.program("test",
                          "tensor<fp32, [3, 24, 13, " + std::to_string(W) +
                              "]> x, tensor<fp32, [3, 24, 13, " + std::to_string(W) + "]> z",
                          projectedShortcut ? "y, hidden" : "y"),
                weights.bytes()));
            auto x = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{N, C, H, W},
                                                    MLMultiArrayDataType::float32);
            auto z = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{N, C, H, W},
                                                    MLMultiArrayDataType::float32);
            for (std::size_t k = 0; k < input.size(); ++k) {
                x->setValue(static_cast<std::int64_t>(k), input[k]);
                z->setValue(static_cast<std::int64_t>(k), other[k]);
            }
            const auto result = model.prediction(MLDictionaryFeatureProvider(
                std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", x}, {"z", z}}));
            const auto y = testing::valuesOf(*result->featureValue("y")->multiArrayValue());
            ASSERT_EQ(y.size(), block.size());
            for (std::size_t k = 0; k < y.size(); ++k) {
                const double expected = std::max(0.0, block[k] + (form == 0   ? input[k]
                                                                  : form == 1 ? projected[k]
                                                                  : form == 2 ? other[k]
                                                                              : shifted[k]));
                ASSERT_NEAR(y[k], expected, tolerance) << "value " << k;
            }
            if (projectedShortcut) {
                const auto h = testing::valuesOf(*result->featureValue("hidden")->multiArrayValue());
                for (std::size_t k = 0; k < h.size(); ++k)
                    ASSERT_NEAR(h[k], hidden[k], tolerance) << "hidden value " << k;
            }
        }
    }
}

// Batches evenly spaced (heads), broadcast from one matrix on either side, broadcast along a
// leading axis only (not evenly spaced: each batch on its own), one right operand for all
// batches (stacked as rows), transposed operands, and a product too small for BF16.
TEST(PreparedWeights, MatmulOfTwoComputedTensorsMatchesAFloat64Reference) {
    using mil::Shape;
    struct Case {
        Shape x, y;
        bool tx, ty;
    };
    const Case cases[] = {
        {{2, 3, 70, 72}, {2, 3, 72, 66}, false, false}, {{2, 3, 70, 72}, {3, 72, 66}, false, false},
        {{1, 70, 72}, {4, 66, 72}, false, true},        {{4, 72, 70}, {72, 66}, true, false},
        {{3, 70, 72}, {72, 66}, false, false},          {{2, 5, 6}, {2, 6, 7}, false, false},
    };
    std::mt19937 random(9);
    for (const Case& c : cases) {
        auto filled = [&](const Shape& shape) {
            mil::Tensor t = mil::Tensor::make(mil::DType::fp32, shape);
            const auto v = randomHalves(static_cast<std::size_t>(t.count()), 1.0f, random);
            std::copy(v.begin(), v.end(), t.f());
            return t;
        };
        const mil::Tensor x = filled(c.x), y = filled(c.y);
        const mil::Tensor out = mil::matmul(x, y, c.tx, c.ty);
        const std::size_t xr = c.x.size(), yr = c.y.size();
        const std::int64_t m = c.tx ? c.x[xr - 1] : c.x[xr - 2], k = c.tx ? c.x[xr - 2] : c.x[xr - 1];
        const std::int64_t n = c.ty ? c.y[yr - 2] : c.y[yr - 1];
        const std::int64_t xs = c.x[xr - 1] * c.x[xr - 2], ys = c.y[yr - 1] * c.y[yr - 2];
        const std::int64_t batches = out.count() / (m * n);
        const std::int64_t xb = x.count() / xs, yb = y.count() / ys;
        ASSERT_EQ(out.shape.back(), n);
        for (std::int64_t b = 0; b < batches; ++b) {
            // Batch axes broadcast from the right: with these shapes a batch index maps to the
            // operand's batch b modulo its count.
            const float* xm = x.f() + (b % xb) * xs;
            const float* ym = y.f() + (b % yb) * ys;
            for (std::int64_t i = 0; i < m; ++i) {
                for (std::int64_t j = 0; j < n; ++j) {
                    double sum = 0, size = 0;
                    for (std::int64_t p = 0; p < k; ++p) {
                        const double term = static_cast<double>(c.tx ? xm[p * m + i] : xm[i * k + p]) *
                                            (c.ty ? ym[j * k + p] : ym[p * n + j]);
                        sum += term;
                        size += std::fabs(term);
                    }
                    const double tolerance = compute::reducedPrecisionPrepared() ? size / 128 : 1e-4 * size;
                    ASSERT_NEAR(out.f()[(b * m + i) * n + j], sum, tolerance + 1e-6)
                        << mil::shapeText(c.x) << " by " << mil::shapeText(c.y) << ", batch " << b << " at " << i << "," << j;
                }
            }
        }
    }
}

// A conformer's convolution module between [T, C] layers: transpose to [C, T], 1-D convolutions
// (pointwise ones with converted weights, a depthwise one, a strided pointwise one) with a gated
// linear unit or a silu after them, and a transpose back. The convolutions take the transposes
// over (the first reads [T, C], a pointwise one before the last transpose writes [T, C]) and the
// gated linear unit; a batch of two checks each image's place, the strided kernel the general
// path behind a transpose it took over, input given as [C, T] the unit after a plain product, and
// a product too short to split by rows the unit over blocks of some columns only.
TEST(PreparedWeights, ConvolutionsBetweenTimeMajorLayersMatchAFloat64Reference) {
    struct Layer {
        long channels;
        long kernel;  // 1: pointwise; else depthwise, padded to keep the length
        long stride;
        bool bias;
        bool gated;   // a gated linear unit after it (else a silu, but for the last layer)
    };
    struct Case {
        const char* name;
        long batch, frames, width;
        std::vector<Layer> layers;
        bool channelsFirstInput = false;  // x given as [N, C, T]: no transpose before the first layer
    };
    const Case cases[] = {
        {"module", 2, 150, 160, {{320, 1, 1, true, true}, {160, 5, 1, true, false}, {160, 1, 1, true, false}}},
        {"one pointwise", 1, 29, 192, {{128, 1, 1, false, false}}},
        {"strided last", 1, 30, 128, {{256, 1, 1, true, false}, {160, 1, 2, false, false}}},
        {"gated planes", 1, 140, 96, {{384, 1, 1, true, true}, {192, 1, 1, false, false}}, true},
        {"gated columns", 1, 30, 128, {{768, 1, 1, true, true}, {160, 1, 1, false, false}}},  // too few rows to split by rows
    };
    std::mt19937 random(17);
    for (const Case& c : cases) {
        modelwriter::WeightFileWriter weights;
        modelwriter::MilProgram p(weights);
        const long n = c.batch;
        long t = c.frames, width = c.width;
        std::string h = c.channelsFirstInput
                            ? std::string("x")
                            : p.op({n, width, t}, "transpose", "perm = " + modelwriter::MilProgram::ints({0, 2, 1}) + ", x = x", "fp32");
        std::vector<std::vector<float>> ws, bs;
        for (std::size_t l = 0; l < c.layers.size(); ++l) {
            const Layer& layer = c.layers[l];
            const bool depthwise = layer.kernel > 1;
            const long in = depthwise ? 1 : width;
            ws.push_back(randomHalves(static_cast<std::size_t>(layer.channels * in * layer.kernel), 1.0f / std::sqrt(float(in * layer.kernel)), random));
            bs.push_back(layer.bias ? randomHalves(static_cast<std::size_t>(layer.channels), 0.5f, random) : std::vector<float>{});
            const std::string name = std::to_string(l);
            const long pad = (layer.kernel - 1) / 2;
            t = (t + 2 * pad - layer.kernel) / layer.stride + 1;
            h = p.op({n, layer.channels, t}, "conv",
                     (layer.bias ? "bias = " + p.values("b" + name, {layer.channels}, bs.back()) + ", " : std::string()) +
                         "dilations = " + modelwriter::MilProgram::ints({1}) + ", groups = int32(" + std::to_string(depthwise ? width : 1) +
                         "), pad = " + modelwriter::MilProgram::ints({pad, pad}) + ", pad_type = string(\"custom\"), strides = " +
                         modelwriter::MilProgram::ints({layer.stride}) + ", weight = " +
                         p.values("w" + name, {layer.channels, in, layer.kernel}, ws.back()) + ", x = " + h,
                     "fp32");
            width = layer.channels;
            if (layer.gated) {
                width /= 2;
                const auto [value, gate] = p.split2({n, width, t}, 1, h, "fp32");
                h = p.op({n, width, t}, "mul", "x = " + value + ", y = " + p.op({n, width, t}, "sigmoid", "x = " + gate, "fp32"), "fp32");
            } else if (l + 1 < c.layers.size()) {
                h = p.op({n, width, t}, "silu", "x = " + h, "fp32");
            }
        }
        p.named("y", {n, t, width}, "transpose", "perm = " + modelwriter::MilProgram::ints({0, 2, 1}) + ", x = " + h, "fp32");
        testing::TempFolder folder;
        const long inner = c.channelsFirstInput ? c.width : c.frames, outer = c.channelsFirstInput ? c.frames : c.width;
        const std::string mil = p.program(
            "test", "tensor<fp32, [" + std::to_string(n) + ", " + std::to_string(inner) + ", " + std::to_string(outer) + "]> x", "y");
        MLModel model(modelwriter::writeModelFolder(folder.path() / "module.mlmodelc", mil, weights.bytes()));
        // [N, T, C] values, given transposed where the model takes [N, C, T].
        const auto input = randomHalves(static_cast<std::size_t>(n * c.frames * c.width), 1.0f, random);
        std::vector<float> given = input;
        for (long b = 0; b < n && c.channelsFirstInput; ++b) {
            for (long r = 0; r < c.frames; ++r) {
                for (long ch = 0; ch < c.width; ++ch) given[(b * c.width + ch) * c.frames + r] = input[(b * c.frames + r) * c.width + ch];
            }
        }
        auto result = model.prediction(MLDictionaryFeatureProvider(
            std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", testing::floatArray({n, inner, outer}, given)}}));

        // The reference runs in [N, T, C] throughout.
        std::vector<double> v(input.begin(), input.end());
        long frames = c.frames, channels = c.width;
        for (std::size_t l = 0; l < c.layers.size(); ++l) {
            const Layer& layer = c.layers[l];
            const long pad = (layer.kernel - 1) / 2;
            const long outFrames = (frames + 2 * pad - layer.kernel) / layer.stride + 1;
            std::vector<double> next(static_cast<std::size_t>(n * outFrames * layer.channels));
            for (long b = 0; b < n; ++b) {
                for (long r = 0; r < outFrames; ++r) {
                    for (long o = 0; o < layer.channels; ++o) {
                        double s = layer.bias ? bs[l][o] : 0.0;
                        if (layer.kernel == 1) {
                            for (long i = 0; i < channels; ++i) s += v[(b * frames + r * layer.stride) * channels + i] * ws[l][o * channels + i];
                        } else {
                            for (long k = 0; k < layer.kernel; ++k) {
                                const long at = r + k - pad;
                                if (at >= 0 && at < frames) s += v[(b * frames + at) * channels + o] * ws[l][o * layer.kernel + k];
                            }
                        }
                        if (!layer.gated && l + 1 < c.layers.size()) s = s / (1 + std::exp(-s));
                        next[(b * outFrames + r) * layer.channels + o] = s;
                    }
                }
            }
            channels = layer.channels;
            if (layer.gated) {
                channels /= 2;
                std::vector<double> gated(static_cast<std::size_t>(n * outFrames * channels));
                for (long row = 0; row < n * outFrames; ++row) {
                    for (long o = 0; o < channels; ++o) {
                        gated[row * channels + o] =
                            next[row * layer.channels + o] / (1 + std::exp(-next[row * layer.channels + channels + o]));
                    }
                }
                next = std::move(gated);
            }
            v = std::move(next);
            frames = outFrames;
        }
        const auto y = testing::valuesOf(*result->featureValue("y")->multiArrayValue());
        ASSERT_EQ(y.size(), v.size()) << c.name;
        const double tolerance = compute::reducedPrecisionPrepared() ? 3e-2 : 1e-4;
        for (std::size_t k = 0; k < y.size(); ++k) {
            ASSERT_NEAR(y[k], v[k], tolerance) << c.name << ", element " << k;
        }
    }
}

// Linear layers reading the same input (attention's query, key and value) are joined at load into
// one product: their results must be exactly those of the same layers reading copies of the
// input (which nothing joins), with and without a bias, over rows enough to split by rows; the
// narrow middle layer's weights are too small to be converted and it stays on its own.
TEST(PreparedWeights, LinearsOfOneInputJoinedGiveTheSeparateResults) {
    constexpr long T = 150, D = 128;
    const std::vector<long> widths{192, 64, 192};
    std::mt19937 random(9);
    std::vector<std::vector<float>> w, b;
    for (long n : widths) {
        w.push_back(randomHalves(static_cast<std::size_t>(n * D), 1.0f / 12, random));
        b.push_back(randomHalves(static_cast<std::size_t>(n), 0.5f, random));
    }
    const auto build = [&](bool joined) {
        modelwriter::WeightFileWriter weights;
        modelwriter::MilProgram p(weights);
        for (std::size_t i = 0; i < widths.size(); ++i) {
            const std::string input = joined || i == 0 ? "x" : p.op({1, T, D}, "add", "x = x, y = fp32(0.0)", "fp32");
            const std::string weight = p.values("w" + std::to_string(i), {widths[i], D}, w[i]);
            const std::string bias = i == 2 ? "" : "bias = " + p.values("b" + std::to_string(i), {widths[i]}, b[i]) + ", ";
            p.named("y" + std::to_string(i), {1, T, widths[i]}, "linear", bias + "weight = " + weight + ", x = " + input, "fp32");
        }
        const std::string mil = p.program("test", "tensor<fp32, [1, " + std::to_string(T) + ", " + std::to_string(D) + "]> x", "y0, y1, y2");
        return std::make_pair(mil, weights.bytes());
    };
    const auto input = randomHalves(T * D, 1.0f, random);
    auto x = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, T, D}, MLMultiArrayDataType::float32);
    for (std::size_t k = 0; k < input.size(); ++k) x->setValue(static_cast<std::int64_t>(k), input[k]);
    testing::TempFolder folder;
    std::vector<std::vector<double>> results[2];
    for (const bool joined : {true, false}) {
        const auto [mil, bytes] = build(joined);
        MLModel model(modelwriter::writeModelFolder(folder.path() / (joined ? "joined.mlmodelc" : "separate.mlmodelc"), mil, bytes));
        auto result = model.prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", x}}));
        for (std::size_t i = 0; i < widths.size(); ++i) {
            results[joined].push_back(testing::valuesOf(*result->featureValue("y" + std::to_string(i))->multiArrayValue()));
        }
    }
    for (std::size_t i = 0; i < widths.size(); ++i) {
        ASSERT_EQ(results[1][i].size(), static_cast<std::size_t>(T * widths[i]));
        for (std::size_t e = 0; e < results[1][i].size(); ++e) {
            ASSERT_EQ(results[1][i][e], results[0][i][e]) << "output " << i << ", element " << e;
        }
    }
    // And near a direct computation, so that both cannot be wrong alike.
    const double tolerance = compute::reducedPrecisionPrepared() ? 3e-2 : 1e-4;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        for (long t = 0; t < T; t += 37) {
            for (long j = 0; j < widths[i]; j += 5) {
                double sum = i == 2 ? 0.0 : b[i][static_cast<std::size_t>(j)];
                for (long d = 0; d < D; ++d) sum += static_cast<double>(input[t * D + d]) * w[i][static_cast<std::size_t>(j * D + d)];
                ASSERT_NEAR(results[1][i][static_cast<std::size_t>(t * widths[i] + j)], sum, tolerance) << "output " << i;
            }
        }
    }
}

}  // namespace
}  // namespace coreml
