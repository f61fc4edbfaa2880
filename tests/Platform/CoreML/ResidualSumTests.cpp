// A residual block's add after its last product (a linear layer, through the scaling or
// activation the product applies itself, or a time-major pointwise convolution through the
// transpose that relabels its result) is done by the product as it writes its result. The same
// program with the addend also returned (so that nothing may be merged) must give exactly the
// same sums, and both must be near a direct computation in doubles. Sums that must not be merged
// (an addend broadcast, or made only after the product) still give the right result.

#include "ModelTestSupport.hpp"
#include "tools/model-writer/MilProgram.hpp"
#include "tools/model-writer/ModelFolder.hpp"
#include "tools/model-writer/WeightFileWriter.hpp"

#include "Platform/Compute/PreparedWeights.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace coreml {
namespace {

using modelwriter::MilProgram;
using testing::randomHalves;

enum class Made { linear, scaledLinear, reluLinear, timeMajorConvolution };
enum class Addend {
    input,         // x itself, added as the add's x
    inputSecond,   // x itself, added as the add's y
    broadcast,     // a [1, 1, D] input: not merged
    madeAfter,     // 2x, computed after the product: not merged
};

struct ResidualCase {
    const char* name;
    Made product;
    Addend shortcut;
    long frames;
};

TEST(ResidualSums, ProductsThatAddTheShortcutGiveTheSeparateResults) {
    constexpr long D = 128, F = 192;
    const ResidualCase cases[] = {
        {"linear", Made::linear, Addend::input, 150},
        {"linear, few rows", Made::linear, Addend::inputSecond, 5},
        {"linear, one row", Made::linear, Addend::input, 1},
        {"scaled linear", Made::scaledLinear, Addend::inputSecond, 150},
        {"scaled linear, rows split by columns", Made::scaledLinear, Addend::input, 40},
        {"linear and relu", Made::reluLinear, Addend::input, 150},
        {"time-major convolution", Made::timeMajorConvolution, Addend::input, 150},
        {"time-major convolution, few rows", Made::timeMajorConvolution, Addend::inputSecond, 7},
        {"broadcast shortcut", Made::linear, Addend::broadcast, 150},
        {"shortcut made after", Made::scaledLinear, Addend::madeAfter, 150},
        {"convolution, shortcut made after", Made::timeMajorConvolution, Addend::madeAfter, 150},
    };
    std::mt19937 random(23);
    const auto weight = randomHalves(static_cast<std::size_t>(F * D), 1.0f / 12, random);
    const auto bias = randomHalves(static_cast<std::size_t>(F), 0.5f, random);
    const auto down = randomHalves(static_cast<std::size_t>(D * F), 1.0f / 14, random);
    const auto downBias = randomHalves(static_cast<std::size_t>(D), 0.5f, random);
    for (const ResidualCase& c : cases) {
        SCOPED_TRACE(c.name);
        const long T = c.frames;
        const bool broadcast = c.shortcut == Addend::broadcast;
        // `separate`: the addend is also returned, so that nothing merges the add.
        const auto build = [&](bool separate) {
            modelwriter::WeightFileWriter weights;
            MilProgram p(weights);
            const std::string hidden = p.op({1, T, F}, "linear",
                                            "bias = " + p.values("b1", {F}, bias) + ", weight = " + p.values("w1", {F, D}, weight) + ", x = x",
                                            "fp32");
            std::string added;
            if (c.product == Made::timeMajorConvolution) {
                const std::string channels = p.op({1, F, T}, "transpose", "perm = " + MilProgram::ints({0, 2, 1}) + ", x = " + hidden, "fp32");
                const std::string conv =
                    p.op({1, D, T}, "conv",
                         "bias = " + p.values("b2", {D}, downBias) + ", dilations = " + MilProgram::ints({1}) +
                             ", groups = int32(1), pad = " + MilProgram::ints({0, 0}) + ", pad_type = string(\"valid\"), strides = " +
                             MilProgram::ints({1}) + ", weight = " + p.values("w2", {D, F, 1}, down) + ", x = " + channels,
                         "fp32");
                added = p.op({1, T, D}, "transpose", "perm = " + MilProgram::ints({0, 2, 1}) + ", x = " + conv, "fp32");
            } else {
                added = p.op({1, T, D}, "linear",
                             "bias = " + p.values("b2", {D}, downBias) + ", weight = " + p.values("w2", {D, F}, down) + ", x = " + hidden,
                             "fp32");
                if (c.product == Made::scaledLinear) added = p.op({1, T, D}, "mul", "x = " + added + ", y = fp32(0x1p-1)", "fp32");
                if (c.product == Made::reluLinear) added = p.op({1, T, D}, "relu", "x = " + added, "fp32");
            }
            std::string shortcut = broadcast ? "s" : "x";
            if (c.shortcut == Addend::madeAfter) shortcut = p.op({1, T, D}, "mul", "x = x, y = fp32(0x1p+1)", "fp32");
            const bool first = c.shortcut != Addend::inputSecond;
            p.named("y", {1, T, D}, "add", first ? "x = " + shortcut + ", y = " + added : "x = " + added + ", y = " + shortcut, "fp32");
            if (separate) p.named("addend", {1, T, D}, "identity", "x = " + added, "fp32");
            std::string inputs = "tensor<fp32, [1, " + std::to_string(T) + ", " + std::to_string(D) + "]> x";
            if (broadcast) inputs += ", tensor<fp32, [1, 1, " + std::to_string(D) + "]> s";
            return std::make_pair(p.program("test", inputs, separate ? "y, addend" : "y"), weights.bytes());
        };
        const auto input = randomHalves(static_cast<std::size_t>(T * D), 1.0f, random);
        const auto row = randomHalves(static_cast<std::size_t>(D), 1.0f, random);
        std::map<std::string, std::shared_ptr<MLMultiArray>> features{{"x", testing::floatArray({1, T, D}, input)}};
        if (broadcast) features["s"] = testing::floatArray({1, 1, D}, row);
        testing::TempFolder folder;
        std::vector<double> sums[2];
        for (const bool separate : {false, true}) {
            const auto [mil, bytes] = build(separate);
            MLModel model(modelwriter::writeModelFolder(folder.path() / (separate ? "separate.mlmodelc" : "merged.mlmodelc"), mil, bytes));
            auto result = model.prediction(MLDictionaryFeatureProvider(features));
            sums[separate] = testing::valuesOf(*result->featureValue("y")->multiArrayValue());
        }
        ASSERT_EQ(sums[0].size(), static_cast<std::size_t>(T * D));
        ASSERT_EQ(sums[1].size(), sums[0].size());
        for (std::size_t k = 0; k < sums[0].size(); ++k) ASSERT_EQ(sums[0][k], sums[1][k]) << "element " << k;

        // And near a direct computation, so that both cannot be wrong alike.
        const double tolerance = compute::reducedPrecisionProducts() ? 3e-2 : 1e-4;
        std::vector<double> h(static_cast<std::size_t>(F));
        for (long t = 0; t < T; ++t) {
            for (long o = 0; o < F; ++o) {
                double s = bias[o];
                for (long i = 0; i < D; ++i) s += static_cast<double>(input[t * D + i]) * weight[o * D + i];
                h[o] = s;
            }
            for (long o = 0; o < D; ++o) {
                double s = downBias[o];
                for (long i = 0; i < F; ++i) s += h[i] * down[o * F + i];
                if (c.product == Made::scaledLinear) s *= 0.5;
                if (c.product == Made::reluLinear) s = std::max(s, 0.0);
                const double x = input[t * D + o];
                s += broadcast ? row[o] : c.shortcut == Addend::madeAfter ? 2 * x : x;
                ASSERT_NEAR(sums[0][t * D + o], s, tolerance) << "row " << t << ", column " << o;
            }
        }
    }
}

}  // namespace
}  // namespace coreml
