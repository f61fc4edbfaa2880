// layer_norm over the last axis, with rows long enough for the vector path, lengths that leave a
// tail and rows too short for it, with and without gamma and beta, and rows far from zero whose
// spread is small (their mean rounded to a float would be off by much of it): against a direct
// computation in doubles.

#include "ModelTestSupport.hpp"
#include "tools/model-writer/MilProgram.hpp"
#include "tools/model-writer/ModelFolder.hpp"
#include "tools/model-writer/WeightFileWriter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace coreml {
namespace {

using modelwriter::MilProgram;

struct LayerNormCase {
    const char* name;
    long rows, size;
    bool gamma, beta;
    float offset;  // added to every input value
};

TEST(LayerNorm, RowsMatchADirectComputation) {
    const LayerNormCase cases[] = {
        {"conformer width", 390, 512, true, true, 0.0f},
        {"tail after the lanes", 9, 37, true, false, 0.0f},
        {"shift only", 3, 20, false, true, 0.0f},
        {"plain", 5, 16, false, false, 0.0f},
        {"far from zero", 4, 100, true, true, 3000.0f},
        {"short rows far from zero", 6, 12, true, true, -3000.0f},
    };
    std::mt19937 random(31);
    for (const LayerNormCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto gamma = testing::randomHalves(static_cast<std::size_t>(c.size), 1.0f, random);
        const auto beta = testing::randomHalves(static_cast<std::size_t>(c.size), 0.5f, random);
        auto input = testing::randomHalves(static_cast<std::size_t>(c.rows * c.size), 1.0f, random);
        for (float& v : input) v = c.offset + (c.offset != 0.0f ? v / 64 : v);
        modelwriter::WeightFileWriter weights;
        MilProgram p(weights);
        std::string args = "axes = " + MilProgram::ints({-1}) + ", epsilon = fp32(0x1p-20), ";
        if (c.beta) args += "beta = " + p.values("beta", {c.size}, beta) + ", ";
        if (c.gamma) args += "gamma = " + p.values("gamma", {c.size}, gamma) + ", ";
        // Through a sum first, so that the normalisation may write over a value no one reads again.
        const std::string sum = p.op({1, c.rows, c.size}, "add", "x = x, y = fp32(0.0)", "fp32");
        p.named("y", {1, c.rows, c.size}, "layer_norm", args + "x = " + sum, "fp32");
        testing::TempFolder folder;
        const std::string mil =
            p.program("test", "tensor<fp32, [1, " + std::to_string(c.rows) + ", " + std::to_string(c.size) + "]> x", "y");
        MLModel model(modelwriter::writeModelFolder(folder.path() / "norm.mlmodelc", mil, weights.bytes()));
        auto result = model.prediction(MLDictionaryFeatureProvider(
            std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", testing::floatArray({1, c.rows, c.size}, input)}}));
        const auto y = testing::valuesOf(*result->featureValue("y")->multiArrayValue());
        ASSERT_EQ(y.size(), input.size());
        for (long r = 0; r < c.rows; ++r) {
            double mean = 0, variance = 0;
            for (long k = 0; k < c.size; ++k) mean += input[r * c.size + k];
            mean /= static_cast<double>(c.size);
            for (long k = 0; k < c.size; ++k) variance += (input[r * c.size + k] - mean) * (input[r * c.size + k] - mean);
            const double inv = 1.0 / std::sqrt(variance / static_cast<double>(c.size) + std::ldexp(1.0, -20));
            for (long k = 0; k < c.size; ++k) {
                double expected = (input[r * c.size + k] - mean) * inv;
                if (c.gamma) expected *= gamma[k];
                if (c.beta) expected += beta[k];
                ASSERT_NEAR(y[r * c.size + k], expected, 2e-5) << "row " << r << ", column " << k;
            }
        }
    }
}

}  // namespace
}  // namespace coreml
