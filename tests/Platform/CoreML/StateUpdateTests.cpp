// coreml_update_state, as a converter may leave it in a stateful decoder, behaves exactly like
// the write_state + read_state pair it stands for.

#include "ModelTestSupport.hpp"

#include <gtest/gtest.h>

namespace coreml {
namespace {

// Accumulates x into the state, returns the new contents, then doubles the state once more: the
// value returned first must not follow the second update.
const char* kUpdateForm = R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [1, 4]> x, state<tensor<fp16, [1, 4]>> acc) {
            tensor<fp16, [1, 4]> old = read_state(input = acc)[name = string("old")];
            tensor<fp16, [1, 4]> sum = add(x = old, y = x)[name = string("sum")];
            tensor<fp16, [1, 4]> now = coreml_update_state(state = acc, value = sum)[name = string("now")];
            tensor<fp16, [1, 4]> twice = mul(x = now, y = fp16(0x1p+1))[name = string("twice")];
            tensor<fp16, [1, 4]> after = coreml_update_state(state = acc, value = twice)[name = string("after")];
        } -> (now, after);
}
)";

const char* kWriteReadForm = R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [1, 4]> x, state<tensor<fp16, [1, 4]>> acc) {
            tensor<fp16, [1, 4]> old = read_state(input = acc)[name = string("old")];
            tensor<fp16, [1, 4]> sum = add(x = old, y = x)[name = string("sum")];
            write_state(data = sum, input = acc)[name = string("w1")];
            tensor<fp16, [1, 4]> now = read_state(input = acc)[name = string("now")];
            tensor<fp16, [1, 4]> twice = mul(x = now, y = fp16(0x1p+1))[name = string("twice")];
            write_state(data = twice, input = acc)[name = string("w2")];
            tensor<fp16, [1, 4]> after = read_state(input = acc)[name = string("after")];
        } -> (now, after);
}
)";

TEST(StateUpdate, MatchesTheWriteThenReadForm) {
    testing::TempFolder folder;
    MLModel update(testing::writeModel(folder.path(), "update", kUpdateForm));
    MLModel writeRead(testing::writeModel(folder.path(), "write_read", kWriteReadForm));
    auto updateState = update.newState();
    auto writeReadState = writeRead.newState();
    const std::vector<float> inputs{1.0f, 0.5f, -3.0f};
    // acc: 0 -> now 1, acc 2 -> now 2.5, acc 5 -> now 2, acc 4.
    const std::vector<double> expectedNow{1.0, 2.5, 2.0};
    for (std::size_t step = 0; step < inputs.size(); ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const float v = inputs[step];
        MLDictionaryFeatureProvider input(
            std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", testing::floatArray({1, 4}, {v, v, v, v})}});
        const auto a = update.prediction(input, *updateState);
        const auto b = writeRead.prediction(input, *writeReadState);
        for (const char* name : {"now", "after"}) {
            EXPECT_EQ(testing::valuesOf(*a->featureValue(name)->multiArrayValue()),
                      testing::valuesOf(*b->featureValue(name)->multiArrayValue()))
                << name;
        }
        EXPECT_EQ(testing::valuesOf(*a->featureValue("now")->multiArrayValue()), std::vector<double>(4, expectedNow[step]));
        EXPECT_EQ(testing::valuesOf(*a->featureValue("after")->multiArrayValue()),
                  std::vector<double>(4, 2 * expectedNow[step]));
    }
    updateState->withMultiArray("acc", [](MLMultiArray& acc) { EXPECT_EQ(acc[0], 4.0); });
}

TEST(StateUpdate, AValueOfAnotherShapeFailsThePrediction) {
    testing::TempFolder folder;
    MLModel model(testing::writeModel(folder.path(), "bad", R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [1, 2]> x, state<tensor<fp16, [1, 4]>> acc) {
            tensor<fp16, [1, 2]> now = coreml_update_state(state = acc, value = x)[name = string("now")];
        } -> (now);
}
)"));
    auto state = model.newState();
    try {
        model.prediction(MLDictionaryFeatureProvider(
                             std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", testing::floatArray({1, 2}, {1, 2})}}),
                         *state);
        FAIL() << "wrote a [1, 2] value into a [1, 4] state";
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.code(), MLModelError::Code::predictionFailed);
        EXPECT_NE(std::string(e.what()).find("coreml_update_state"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace coreml
