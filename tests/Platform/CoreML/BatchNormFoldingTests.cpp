// An inference-mode batch norm right after a depthwise convolution (a conformer's convolution
// module), and a silu after it, are applied by the convolution as it writes each channel's row.
// Each case runs twice: as it is, and with the convolution's result also returned, which leaves
// the batch norm and silu their own steps; both must give the same values, and match a float64
// reference.

#include "ModelTestSupport.hpp"
#include "tools/model-writer/MilProgram.hpp"
#include "tools/model-writer/ModelFolder.hpp"
#include "tools/model-writer/WeightFileWriter.hpp"

#include "Platform/Compute/Half.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace coreml {
namespace {

using testing::randomHalves;

TEST(BatchNormFolding, DepthwiseConvolutionWithBatchNormAndSiluMatchesTheSeparateSteps) {
    struct Case {
        const char* name;
        long batch, channels, frames, kernel, stride;
        bool bias, affine, silu;  // affine: gamma and beta given
    };
    const Case cases[] = {
        {"conformer module", 1, 48, 37, 9, 1, true, true, true},
        {"batch of two, no bias", 2, 20, 23, 5, 1, false, true, true},
        {"batch norm last, no gamma or beta", 1, 16, 40, 3, 1, true, false, false},
        {"strided", 1, 24, 31, 3, 2, true, true, true},
        {"one tap", 1, 32, 19, 1, 1, true, true, true},
    };
    std::mt19937 random(23);
    for (const Case& c : cases) {
        const long n = c.batch, ch = c.channels, pad = (c.kernel - 1) / 2;
        const long frames = (c.frames + 2 * pad - c.kernel) / c.stride + 1;
        const auto w = randomHalves(static_cast<std::size_t>(ch * c.kernel), 0.5f, random);
        const auto bias = randomHalves(static_cast<std::size_t>(ch), 0.5f, random);
        const auto mean = randomHalves(static_cast<std::size_t>(ch), 0.5f, random);
        auto variance = randomHalves(static_cast<std::size_t>(ch), 0.5f, random);
        for (float& v : variance) v = compute::halfToFloat(compute::floatToHalf(std::fabs(v) + 0.25f));  // stored as halves
        const auto gamma = randomHalves(static_cast<std::size_t>(ch), 1.0f, random);
        const auto beta = randomHalves(static_cast<std::size_t>(ch), 0.5f, random);
        const auto input = randomHalves(static_cast<std::size_t>(n * ch * c.frames), 1.0f, random);

        std::vector<std::vector<double>> results;
        for (const bool convolutionReturned : {false, true}) {
            modelwriter::WeightFileWriter weights;
            modelwriter::MilProgram p(weights);
            const std::vector<long> shape{n, ch, frames};
            const std::string h = p.named(
                "h", shape, "conv",
                (c.bias ? "bias = " + p.values("b", {ch}, bias) + ", " : std::string()) + "dilations = " +
                    modelwriter::MilProgram::ints({1}) + ", groups = int32(" + std::to_string(ch) +
                    "), pad = " + modelwriter::MilProgram::ints({pad, pad}) + ", pad_type = string(\"custom\"), strides = " +
                    modelwriter::MilProgram::ints({c.stride}) + ", weight = " + p.values("w", {ch, 1, c.kernel}, w) + ", x = x",
                "fp32");
            const std::string normed = p.op(
                shape, "batch_norm",
                (c.affine ? "beta = " + p.values("beta", {ch}, beta) + ", " : std::string()) + "epsilon = fp32(0.001), " +
                    (c.affine ? "gamma = " + p.values("gamma", {ch}, gamma) + ", " : std::string()) +
                    "mean = " + p.values("mean", {ch}, mean) + ", variance = " + p.values("variance", {ch}, variance) + ", x = " + h,
                "fp32");
            p.named("y", shape, c.silu ? "silu" : "identity", "x = " + normed, "fp32");
            testing::TempFolder folder;
            const std::string mil = p.program("test", "tensor<fp32, [" + std::to_string(n) + ", " + std::to_string(ch) + ", " +
                                                          std::to_string(c.frames) + "]> x",
                                              convolutionReturned ? "y, h" : "y");
            MLModel model(modelwriter::writeModelFolder(folder.path() / "norm.mlmodelc", mil, weights.bytes()));
            auto result = model.prediction(MLDictionaryFeatureProvider(
                std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", testing::floatArray({n, ch, c.frames}, input)}}));
            results.push_back(testing::valuesOf(*result->featureValue("y")->multiArrayValue()));
        }
        ASSERT_EQ(results[0].size(), static_cast<std::size_t>(n * ch * frames)) << c.name;
        EXPECT_EQ(results[0], results[1]) << c.name;
        for (long b = 0; b < n; ++b) {
            for (long o = 0; o < ch; ++o) {
                const double scale = (c.affine ? gamma[o] : 1.0) / std::sqrt(double(variance[o]) + 1e-3);
                for (long t = 0; t < frames; ++t) {
                    double s = c.bias ? bias[o] : 0.0;
                    for (long k = 0; k < c.kernel; ++k) {
                        const long at = t * c.stride + k - pad;
                        if (at >= 0 && at < c.frames) s += double(input[(b * ch + o) * c.frames + at]) * w[o * c.kernel + k];
                    }
                    s = (s - mean[o]) * scale + (c.affine ? beta[o] : 0.0);
                    if (c.silu) s = s / (1 + std::exp(-s));
                    ASSERT_NEAR(results[0][(b * ch + o) * frames + t], s, 1e-4) << c.name << " at " << b << ", " << o << ", " << t;
                }
            }
        }
    }
}

}  // namespace
}  // namespace coreml
