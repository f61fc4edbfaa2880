// A residual block's add after its last product (a linear layer, through the scaling or
// activation the product applies itself, or a time-major pointwise convolution through the
// transpose that relabels its result) is done by the product as it writes its result. The same
// program with the addend also returned (so that nothing may be merged) must give exactly the
// same sums, and both must be near a direct computation in doubles. A layer norm of the sum over
// its last axis (read beside the sum, or alone) is written by the product too. Sums and norms
// that must not be merged (an addend broadcast or made only after the product, a norm over two
// axes) still give the right result.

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

enum class Norm {
    none,
    beside,     // layer_norm over the last axis, the sum returned as well
    alone,      // the same, the sum read by the norm only
    twice,      // the same, and a norm (without gamma and beta) of that norm
    twoAxes,    // over the rows and the last axis: not merged
};

struct ResidualCase {
    const char* name;
    Made product;
    Addend shortcut;
    long frames;
    Norm norm = Norm::none;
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
        {"scaled linear, its layer norm", Made::scaledLinear, Addend::input, 150, Norm::beside},
        {"linear, its layer norm alone, rows split by columns", Made::linear, Addend::inputSecond, 40, Norm::alone},
        {"linear, one row, its layer norm", Made::linear, Addend::input, 1, Norm::alone},
        {"time-major convolution, its layer norm", Made::timeMajorConvolution, Addend::input, 150, Norm::beside},
        {"time-major convolution, few rows, its layer norm alone", Made::timeMajorConvolution, Addend::input, 7, Norm::alone},
        {"layer norm over two axes", Made::linear, Addend::input, 150, Norm::twoAxes},
        {"scaled linear, a layer norm of its layer norm", Made::scaledLinear, Addend::input, 150, Norm::twice},
        {"time-major convolution, rows split by columns, a layer norm of its layer norm", Made::timeMajorConvolution, Addend::input, 40,
         Norm::twice},
    };
    std::mt19937 random(23);
    const auto weight = randomHalves(static_cast<std::size_t>(F * D), 1.0f / 12, random);
    const auto bias = randomHalves(static_cast<std::size_t>(F), 0.5f, random);
    const auto down = randomHalves(static_cast<std::size_t>(D * F), 1.0f / 14, random);
    const auto downBias = randomHalves(static_cast<std::size_t>(D), 0.5f, random);
    const auto gamma = randomHalves(static_cast<std::size_t>(D), 1.0f, random);
    const auto beta = randomHalves(static_cast<std::size_t>(D), 0.5f, random);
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
            const std::string sum = p.named("y", {1, T, D}, "add", first ? "x = " + shortcut + ", y = " + added : "x = " + added + ", y = " + shortcut, "fp32");
            if (c.norm == Norm::twoAxes) {
                p.named("z", {1, T, D}, "layer_norm", "axes = " + MilProgram::ints({1, 2}) + ", epsilon = fp32(0x1p-20), x = " + sum, "fp32");
            } else if (c.norm != Norm::none) {
                const std::string z = p.named("z", {1, T, D}, "layer_norm",
                                              "axes = " + MilProgram::ints({-1}) + ", beta = " + p.values("beta", {D}, beta) +
                                                  ", epsilon = fp32(0x1p-20), gamma = " + p.values("gamma", {D}, gamma) + ", x = " + sum,
                                              "fp32");
                if (c.norm == Norm::twice) {
                    p.named("w", {1, T, D}, "layer_norm", "axes = " + MilProgram::ints({-1}) + ", epsilon = fp32(0x1p-20), x = " + z, "fp32");
                }
            }
            if (separate) p.named("addend", {1, T, D}, "identity", "x = " + added, "fp32");
            std::string inputs = "tensor<fp32, [1, " + std::to_string(T) + ", " + std::to_string(D) + "]> x";
            if (broadcast) inputs += ", tensor<fp32, [1, 1, " + std::to_string(D) + "]> s";
            std::string outputs = c.norm == Norm::none ? "y" : c.norm == Norm::beside ? "y, z" : c.norm == Norm::twice ? "z, w" : "z";
            if (separate) outputs += ", addend";
            return std::make_pair(p.program("test", inputs, outputs), weights.bytes());
        };
        const auto input = randomHalves(static_cast<std::size_t>(T * D), 1.0f, random);
        const auto row = randomHalves(static_cast<std::size_t>(D), 1.0f, random);
        std::map<std::string, std::shared_ptr<MLMultiArray>> features{{"x", testing::floatArray({1, T, D}, input)}};
        if (broadcast) features["s"] = testing::floatArray({1, 1, D}, row);
        testing::TempFolder folder;
        // Per build, merged then separate: the outputs returned of the sum "y" and its norm "z".
        std::map<std::string, std::vector<double>> results[2];
        for (const bool separate : {false, true}) {
            const auto [mil, bytes] = build(separate);
            MLModel model(modelwriter::writeModelFolder(folder.path() / (separate ? "separate.mlmodelc" : "merged.mlmodelc"), mil, bytes));
            auto result = model.prediction(MLDictionaryFeatureProvider(features));
            for (const char* name : {"y", "z", "w"}) {
                if (const auto value = result->featureValue(name)) results[separate][name] = testing::valuesOf(*value->multiArrayValue());
            }
        }
        ASSERT_EQ(results[0].size(), c.norm == Norm::beside || c.norm == Norm::twice ? 2u : 1u);
        for (const auto& [name, values] : results[0]) {
            ASSERT_EQ(values.size(), static_cast<std::size_t>(T * D)) << name;
            ASSERT_EQ(results[1][name].size(), values.size()) << name;
            for (std::size_t k = 0; k < values.size(); ++k) ASSERT_EQ(values[k], results[1][name][k]) << name << ", element " << k;
        }

        // And near a direct computation, so that both cannot be wrong alike.
        const double tolerance = compute::reducedPrecisionPrepared() ? 3e-2 : 1e-4;
        std::vector<double> h(static_cast<std::size_t>(F)), sums(static_cast<std::size_t>(T * D));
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
                sums[t * D + o] = s + (broadcast ? row[o] : c.shortcut == Addend::madeAfter ? 2 * x : x);
            }
        }
        if (results[0].count("y")) {
            for (std::size_t k = 0; k < sums.size(); ++k) ASSERT_NEAR(results[0]["y"][k], sums[k], tolerance) << "sum " << k;
        }
        if (c.norm == Norm::none) continue;
        // Rows of `width` values normalised in place, with gamma and beta or without.
        const auto normalise = [&](std::vector<double>& v, long width, bool parameters) {
            for (long first = 0; first < T * D; first += width) {
                double mean = 0, variance = 0;
                for (long k = first; k < first + width; ++k) mean += v[k];
                mean /= static_cast<double>(width);
                for (long k = first; k < first + width; ++k) variance += (v[k] - mean) * (v[k] - mean);
                const double inv = 1.0 / std::sqrt(variance / static_cast<double>(width) + std::ldexp(1.0, -20));
                for (long k = first; k < first + width; ++k) v[k] = parameters ? (v[k] - mean) * inv * gamma[k % D] + beta[k % D] : (v[k] - mean) * inv;
            }
        };
        // Rows of D values, or the whole [T, D] for the norm over two axes.
        normalise(sums, c.norm == Norm::twoAxes ? T * D : D, c.norm != Norm::twoAxes);
        for (std::size_t k = 0; k < sums.size(); ++k) ASSERT_NEAR(results[0]["z"][k], sums[k], 2 * tolerance) << "norm " << k;
        if (c.norm != Norm::twice) continue;
        normalise(sums, D, false);
        for (std::size_t k = 0; k < sums.size(); ++k) ASSERT_NEAR(results[0]["w"][k], sums[k], 4 * tolerance) << "second norm " << k;
    }
}

}  // namespace
}  // namespace coreml
