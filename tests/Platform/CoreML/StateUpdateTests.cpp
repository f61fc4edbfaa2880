// coreml_update_state, as a converter may leave it in a stateful decoder, behaves exactly like
// the write_state + read_state pair it stands for.

#include "ModelTestSupport.hpp"
#include "tools/model-writer/ModelFolder.hpp"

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
    MLModel update(modelwriter::writeModelFolder(folder.path() / "update.mlmodelc", kUpdateForm));
    MLModel writeRead(modelwriter::writeModelFolder(folder.path() / "write_read.mlmodelc", kWriteReadForm));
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
    MLModel model(modelwriter::writeModelFolder(folder.path() / "bad.mlmodelc", R"(program(1.3)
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


// A key-value cache written one position per prediction: read_state -> slice_update ->
// coreml_update_state. The update may happen in the state's own storage, but never where a value
// read earlier can see it: a read returned as an output, or a second read before the write, keeps
// the contents from before the update.
TEST(StateUpdate, CacheUpdatesKeepEarlierReadsUnchanged) {
    const std::string head = R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [1, 1]> x, tensor<int32, [2]> begin, tensor<int32, [2]> end, state<tensor<fp16, [1, 4]>> cache) {
            tensor<fp16, [1, 4]> old = read_state(input = cache)[name = string("old")];
            tensor<fp16, [1, 4]> upd = slice_update(begin = begin, end = end, update = x, x = old)[name = string("upd")];
)";
    const std::string write = R"(            tensor<fp16, [1, 4]> now = coreml_update_state(state = cache, value = upd)[name = string("now")];
)";
    struct Case {
        const char* name;
        std::string body;
        const char* outputs;
    };
    const Case cases[] = {
        {"update alone", write, "now"},
        {"the read is an output too", write, "old, now"},
        {"a slice of the read before the write", R"(            tensor<fp16, [1, 4]> part = slice_by_index(begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([1, 4]), x = old)[name = string("part")];
)" + write, "part, now"},
        {"read again before the write", R"(            tensor<fp16, [1, 4]> peek = read_state(input = cache)[name = string("peek")];
)" + write, "peek, now"},
        {"write_state", R"(            write_state(data = upd, input = cache)[name = string("w")];
            tensor<fp16, [1, 4]> now = read_state(input = cache)[name = string("now")];
)", "upd, now"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        MLModel model(modelwriter::writeModelFolder(folder.path() / "cache.mlmodelc",
                                                    head + c.body + "        } -> (" + c.outputs + ");\n}\n"));
        auto state = model.newState();
        std::vector<double> cache(4, 0.0);
        std::vector<std::shared_ptr<MLFeatureProvider>> kept;
        std::vector<std::vector<double>> expectedNow;
        const int positions[] = {0, 1, 3, 1};
        for (int step = 0; step < 4; ++step) {
            const int p = positions[step];
            auto begin = testing::floatArray({2}, {0.0f, static_cast<float>(p)});
            auto end = testing::floatArray({2}, {1.0f, static_cast<float>(p + 1)});
            MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
                {"x", testing::floatArray({1, 1}, {static_cast<float>(step + 1)})}, {"begin", begin}, {"end", end}});
            const std::vector<double> before = cache;
            cache[static_cast<std::size_t>(p)] = step + 1;
            const auto output = model.prediction(input, *state);
            for (const std::string name : {"old", "peek", "part"}) {
                if (auto value = output->featureValue(name)) EXPECT_EQ(testing::valuesOf(*value->multiArrayValue()), before) << name;
            }
            EXPECT_EQ(testing::valuesOf(*output->featureValue("now")->multiArrayValue()), cache) << "step " << step;
            kept.push_back(output);
            expectedNow.push_back(cache);
        }
        // Outputs of earlier predictions do not follow later updates of the state.
        for (std::size_t k = 0; k < kept.size(); ++k) {
            EXPECT_EQ(testing::valuesOf(*kept[k]->featureValue("now")->multiArrayValue()), expectedNow[k]) << "prediction " << k;
        }
        state->withMultiArray("cache", [&](MLMultiArray& a) { EXPECT_EQ(testing::valuesOf(a), cache); });
    }
}

}  // namespace
}  // namespace coreml
