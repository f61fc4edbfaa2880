// The precision rule: which models may run their products in reduced precision, and the scope a
// runtime sets so that every kernel asked on the way answers for the model in hand.

#include "Platform/Compute/Int8Product.hpp"
#include "Platform/Compute/PrecisionRule.hpp"
#include "Platform/Compute/PreparedWeights.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace compute {
namespace {

// How the process was started: MURMLY_COMPUTE_FP32 unset or empty follows the rule, "0" lifts
// the size rule, anything else holds every model to fp32.
bool sizeRuleLifted() {
    const char* value = std::getenv("MURMLY_COMPUTE_FP32");
    return value != nullptr && std::string(value) == "0";
}

// Reduced precision in this process: BF16 where the units are, else int8 with AVX2; never both.
TEST(PrecisionRule, SmallModelsKeepFp32AndLargeOnesFollowTheProcess) {
    const bool process = reducedPrecisionProducts() || int8Products();
    EXPECT_FALSE(reducedPrecisionProducts() && int8Products());
    EXPECT_EQ(process, (reducedPrecisionAvailable() || Int8Product::available()) &&
                           (std::getenv("MURMLY_COMPUTE_FP32") == nullptr ||
                            std::string(std::getenv("MURMLY_COMPUTE_FP32")).empty() || sizeRuleLifted()));
    EXPECT_EQ(int8Products(), process && !reducedPrecisionAvailable());
    // The real Silero VAD has 310,000 weights, a diarizer's segmentation 1.5 million.
    for (const std::int64_t weights : {std::int64_t{0}, std::int64_t{310'000}, std::int64_t{1'500'000}, kReducedPrecisionLeastWeights - 1}) {
        EXPECT_EQ(reducedPrecisionForModel(weights), process && sizeRuleLifted()) << weights;
    }
    for (const std::int64_t weights : {kReducedPrecisionLeastWeights, std::int64_t{600'000'000}}) {
        EXPECT_EQ(reducedPrecisionForModel(weights), process) << weights;
    }
}

TEST(PrecisionRule, ScopesAnswerForTheirModelAndNest) {
    const bool process = reducedPrecisionProducts();
    const bool int8 = int8Products();
    const float w[4] = {1, 2, 3, 4};
    {
        const ModelPrecisionScope small(false);
        EXPECT_FALSE(reducedPrecisionProducts());
        EXPECT_FALSE(int8Products());
        {
            // A scope cannot promise units the processor lacks; without BF16 units, int8 stands in.
            const ModelPrecisionScope large(true);
            EXPECT_EQ(reducedPrecisionProducts(), reducedPrecisionAvailable());
            EXPECT_EQ(int8Products(), !reducedPrecisionAvailable() && Int8Product::available());
            EXPECT_EQ(PreparedWeights::prepare(w, PreparedWeights::Source::fp32, true, 2, 2, 2).path(),
                      reducedPrecisionAvailable() ? PreparedWeights::Path::bf16
                      : Int8Product::available()  ? PreparedWeights::Path::int8
                                                  : PreparedWeights::Path::fp32);
        }
        EXPECT_FALSE(reducedPrecisionProducts());
        // Weights prepared inside take the model's path.
        EXPECT_FALSE(PreparedWeights::prepare(w, PreparedWeights::Source::fp32, true, 2, 2, 2).reduced());
    }
    EXPECT_EQ(reducedPrecisionProducts(), process);
    EXPECT_EQ(int8Products(), int8);
}

}  // namespace
}  // namespace compute
