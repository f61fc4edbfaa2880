// Every committed model fixture (written by tools/coreml-fixtures/generate.py, with outputs
// computed by PyTorch / NumPy) and every compiled folder from Apple's compiler predicts what its
// reference says.

#include "ModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace coreml {
namespace {

using testing::arrayFromJson;
using testing::valuesOf;

std::vector<std::string> generatedFixtures() {
    std::vector<std::string> names;
    const std::filesystem::path folder = std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "coreml";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class GeneratedFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(GeneratedFixture, MatchesTheReferenceOutputs) {
    const std::filesystem::path folder = std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "coreml";
    MLModel model(folder / (GetParam() + ".mlmodelc"));
    testing::expectFixtureOutputs(model, folder / (GetParam() + ".json"));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GeneratedFixture, ::testing::ValuesIn(generatedFixtures()),
                         [](const auto& info) { return info.param; });

std::filesystem::path sharedFixture(const std::string& name) {
    return std::filesystem::path(MURMLY_SHARED_FIXTURES_DIR) / "coreml" / name;
}

TEST(CompilerOutput, AddModelMultipliesInHalfPrecision) {
    if (!std::filesystem::exists(sharedFixture("add_model.mlmodelc"))) GTEST_SKIP() << "shared fixtures absent";
    MLModel model(sharedFixture("add_model.mlmodelc"));
    const auto& d = model.modelDescription();
    ASSERT_EQ(d.inputNames, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(d.inputDescriptionsByName.at("x").multiArrayConstraint->dataType, MLMultiArrayDataType::float16);
    EXPECT_EQ(d.outputNames, std::vector<std::string>{"var_3"});
    std::vector<float> x(10), y(10);
    for (int k = 0; k < 10; ++k) {
        x[k] = 0.5f * k - 2.0f;
        y[k] = 1.25f + k;
    }
    auto result = model.prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"x", testing::floatArray({1, 10}, x)}, {"y", testing::floatArray({1, 10}, y)}}));
    const auto out = result->featureValue("var_3")->multiArrayValue();
    EXPECT_EQ(out->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(out->shape(), (std::vector<std::int64_t>{1, 10}));
    for (int k = 0; k < 10; ++k) EXPECT_FLOAT_EQ(static_cast<float>((*out)[k]), x[k] * y[k]);
}

TEST(CompilerOutput, FlexibleGatherWrapsAndClampsIndices) {
    if (!std::filesystem::exists(sharedFixture("flexible-gather.mlmodelc"))) GTEST_SKIP() << "shared fixtures absent";
    MLModel model(sharedFixture("flexible-gather.mlmodelc"));
    const auto& indicesDescription = model.modelDescription().inputDescriptionsByName.at("indices");
    EXPECT_EQ(indicesDescription.multiArrayConstraint->shape, (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(indicesDescription.multiArrayConstraint->shapeConstraint.type, MLMultiArrayShapeConstraintType::range);
    auto data = testing::floatArray({3, 2}, {1, 2, 3, 4, 5, 6});
    struct Case {
        std::vector<std::int64_t> shape;
        std::vector<float> indices;
    };
    for (const Case& c : {Case{{2, 4}, {0, 1, 2, -1, -3, 5, -7, 1}}, Case{{1, 3}, {2, 0, -2}}}) {
        auto indices = std::make_shared<MLMultiArray>(c.shape, MLMultiArrayDataType::int32);
        indices->copyFrom(c.indices.data());
        auto result = model.prediction(MLDictionaryFeatureProvider(
            std::map<std::string, std::shared_ptr<MLMultiArray>>{{"data", data}, {"indices", indices}}));
        const auto out = result->featureValue("output")->multiArrayValue();
        ASSERT_EQ(out->shape(), (std::vector<std::int64_t>{c.shape[0], c.shape[1], 2}));
        for (std::size_t k = 0; k < c.indices.size(); ++k) {
            std::int64_t i = static_cast<std::int64_t>(c.indices[k]);
            if (i < 0) i += 3;
            i = std::clamp<std::int64_t>(i, 0, 2);
            EXPECT_EQ((*out)[static_cast<std::int64_t>(2 * k)], (*data)[2 * i]);
            EXPECT_EQ((*out)[static_cast<std::int64_t>(2 * k + 1)], (*data)[2 * i + 1]);
        }
    }
    // Outside the declared ranges (at most 2 x 4).
    auto tooWide = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 5}, MLMultiArrayDataType::int32);
    try {
        model.prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"data", data}, {"indices", tooWide}}));
        FAIL() << "accepted indices outside the flexible range";
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.code(), MLModelError::Code::invalidInput);
    }
}

TEST(CompilerOutput, NegatesThroughAnInlineHexLiteral) {
    if (!std::filesystem::exists(sharedFixture("neg-0d-scalar.mlmodelc"))) GTEST_SKIP() << "shared fixtures absent";
    MLModel model(sharedFixture("neg-0d-scalar.mlmodelc"));
    auto result = model.prediction(MLDictionaryFeatureProvider(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"negInput", testing::floatArray({1}, {3.75f})}}));
    EXPECT_EQ((*result->featureValue("negOutput")->multiArrayValue())[0], -3.75);
}

}  // namespace
}  // namespace coreml
