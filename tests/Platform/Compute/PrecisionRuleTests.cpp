// The precision rule: which models may run their products in reduced precision, and the scope a
// runtime sets so that every kernel asked on the way answers for the model in hand.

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

TEST(PrecisionRule, SmallModelsKeepFp32AndLargeOnesFollowTheProcess) {
    const bool process = reducedPrecisionProducts();
    EXPECT_EQ(process, reducedPrecisionAvailable() && (std::getenv("MURMLY_COMPUTE_FP32") == nullptr ||
                                                       std::string(std::getenv("MURMLY_COMPUTE_FP32")).empty() || sizeRuleLifted()));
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
    {
        const ModelPrecisionScope small(false);
        EXPECT_FALSE(reducedPrecisionProducts());
        {
            // A scope cannot promise units the processor lacks.
            const ModelPrecisionScope large(true);
            EXPECT_EQ(reducedPrecisionProducts(), reducedPrecisionAvailable());
        }
        EXPECT_FALSE(reducedPrecisionProducts());
        // Weights prepared inside take the model's path.
        const float w[4] = {1, 2, 3, 4};
        EXPECT_FALSE(PreparedWeights::prepare(w, PreparedWeights::Source::fp32, true, 2, 2, 2).reduced());
    }
    EXPECT_EQ(reducedPrecisionProducts(), process);
}

}  // namespace
}  // namespace compute
