// The precision rule: which models may run their products in reduced precision, and the scope a
// runtime sets so that every kernel asked on the way answers for the model in hand.

#include "Platform/Compute/Cpu.hpp"
#include "Platform/Compute/Int8Product.hpp"
#include "Platform/Compute/PrecisionRule.hpp"
#include "Platform/Compute/PreparedWeights.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace compute {
namespace {

// How the process was started: MURMLY_COMPUTE_FP32=1 holds every model to fp32, else
// MURMLY_COMPUTE_REDUCED_EVERY_MODEL=1 lifts the size rule; anything else follows the rule.
bool heldToFp32() { return Cpu::precisionSwitch() == PrecisionSwitch::fp32; }
bool sizeRuleLifted() { return Cpu::precisionSwitch() == PrecisionSwitch::everyModel; }

// A switch is on at "1" only: "0", an empty value or a word follow the rule, as unset does.
TEST(PrecisionRule, OnlyOneTurnsASwitchOn) {
    struct Case {
        const char* fp32;
        const char* everyModel;
        PrecisionSwitch expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, PrecisionSwitch::rule},      {"", "", PrecisionSwitch::rule},
        {"0", nullptr, PrecisionSwitch::rule},          {"no", "0", PrecisionSwitch::rule},
        {"true", nullptr, PrecisionSwitch::rule},       {"1", nullptr, PrecisionSwitch::fp32},
        {nullptr, "1", PrecisionSwitch::everyModel},    {"0", "1", PrecisionSwitch::everyModel},
        {"1", "1", PrecisionSwitch::fp32},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Cpu::precisionSwitchFor(c.fp32, c.everyModel), c.expected)
            << (c.fp32 ? c.fp32 : "unset") << " / " << (c.everyModel ? c.everyModel : "unset");
    }
}

// Reduced precision in this process: BF16 where the units are, else int8 with AVX2; never both.
TEST(PrecisionRule, SmallModelsKeepFp32AndLargeOnesFollowTheProcess) {
    const bool process = reducedPrecisionProducts() || int8Products();
    EXPECT_FALSE(reducedPrecisionProducts() && int8Products());
    EXPECT_EQ(process, (reducedPrecisionAvailable() || Int8Product::available()) && !heldToFp32());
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
