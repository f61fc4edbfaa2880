// Predictions through the object model: strided inputs and output backings, aliasing, data-type
// conversion, input checks, states and batches.

#include "ModelTestSupport.hpp"
#include "tools/model-writer/ModelFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace coreml {
namespace {

using testing::TempFolder;

/// y = x * 2 + 1 over [2, 3], and z = the sum over the last axis.
const char* kAffineModel = R"(program(1.3)
{
    func main<ios17>(tensor<fp32, [2, 3]> x) {
            tensor<fp32, [2, 3]> d = mul(x = x, y = fp32(0x1p+1));
            tensor<fp32, [2, 3]> y = add(x = d, y = fp32(0x1p+0));
            tensor<fp32, [2]> z = reduce_sum(x = x, axes = tensor<int32, [1]>([-1]), keep_dims = bool(false));
        } -> (y, z);
}
)";

/// Strides of a shape with the innermost row padded to 16 elements, as the toolkit allocates.
std::vector<std::int64_t> paddedStrides(const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    std::int64_t a = (shape.back() + 15) / 16 * 16;
    for (std::size_t k = shape.size() - 1; k-- > 0;) {
        strides[k] = a;
        a *= shape[k];
    }
    return strides;
}

std::shared_ptr<MLMultiArray> paddedArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType type, double fill) {
    const auto strides = paddedStrides(shape);
    const std::size_t bytes = static_cast<std::size_t>(strides[0] * shape[0]) * elementSize(type);
    void* memory = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
    auto array = std::make_shared<MLMultiArray>(memory, shape, type, strides, [](void* p) { std::free(p); });
    // Fill the padding too, so stray writes and reads show.
    for (std::int64_t k = 0; k < strides[0] * shape[0]; ++k) {
        if (type == MLMultiArrayDataType::float32) static_cast<float*>(memory)[k] = static_cast<float>(fill);
        if (type == MLMultiArrayDataType::int32) static_cast<std::int32_t*>(memory)[k] = static_cast<std::int32_t>(fill);
    }
    return array;
}

class Predictions : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = std::make_unique<MLModel>(modelwriter::writeModelFolder(folder_.path() / "affine.mlmodelc", kAffineModel));
    }
    TempFolder folder_;
    std::unique_ptr<MLModel> model_;
};

TEST_F(Predictions, ReadsStridedInputsAndWritesPaddedBackings) {
    auto x = paddedArray({2, 3}, MLMultiArrayDataType::float32, -99);
    for (int k = 0; k < 6; ++k) x->setValue(k, k);
    auto y = paddedArray({2, 3}, MLMultiArrayDataType::float32, -7);
    auto z = paddedArray({2}, MLMultiArrayDataType::int32, -7);  // another data type: converted
    MLPredictionOptions options;
    options.outputBackings = {{"y", y}, {"z", z}};
    auto result = model_->prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", x}}), options);
    EXPECT_EQ(result->featureValue("y")->multiArrayValue(), y);  // the same object
    EXPECT_EQ(result->featureValue("z")->multiArrayValue(), z);
    EXPECT_EQ(testing::valuesOf(*y), (std::vector<double>{1, 3, 5, 7, 9, 11}));
    EXPECT_EQ(testing::valuesOf(*z), (std::vector<double>{3, 12}));
    const float* raw = static_cast<const float*>(y->dataPointer());
    EXPECT_EQ(raw[3], -7.0f);  // padding untouched
    EXPECT_EQ(raw[16], 7.0f);
}

TEST_F(Predictions, AnInputMayAlsoBeAnOutputBacking) {
    auto x = testing::floatArray({2, 3}, {1, 2, 3, 4, 5, 6});
    MLPredictionOptions options;
    options.outputBackings = {{"y", x}};
    auto result = model_->prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", x}}), options);
    EXPECT_EQ(testing::valuesOf(*x), (std::vector<double>{3, 5, 7, 9, 11, 13}));
    EXPECT_EQ(testing::valuesOf(*result->featureValue("z")->multiArrayValue()), (std::vector<double>{6, 15}));
}

TEST_F(Predictions, ConvertsInputDataTypesAndIgnoresExtraFeatures) {
    auto x = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{2, 3}, MLMultiArrayDataType::float16);
    for (int k = 0; k < 6; ++k) x->setValue(k, 0.5 * k);
    std::map<std::string, MLFeatureValue> features{{"x", MLFeatureValue(x)}, {"unused", MLFeatureValue::withInt64(3)}};
    auto result = model_->prediction(MLDictionaryFeatureProvider(features));
    EXPECT_EQ(testing::valuesOf(*result->featureValue("y")->multiArrayValue()), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(result->featureNames(), (std::set<std::string>{"y", "z"}));
}

TEST_F(Predictions, BadInputsAreClearErrors) {
    struct Case {
        const char* name;
        std::map<std::string, MLFeatureValue> features;
        MLPredictionOptions options;
        const char* mention;
    };
    MLPredictionOptions wrongBacking;
    wrongBacking.outputBackings = {{"y", testing::floatArray({3, 2}, {0, 0, 0, 0, 0, 0})}};
    auto good = MLFeatureValue(testing::floatArray({2, 3}, {0, 0, 0, 0, 0, 0}));
    const std::vector<Case> cases = {
        {"missing input", {}, {}, "'x' is missing"},
        {"not a multi-array", {{"x", MLFeatureValue::withDouble(1.0)}}, {}, "not a multi-array"},
        {"wrong shape", {{"x", MLFeatureValue(testing::floatArray({3, 2}, {0, 0, 0, 0, 0, 0}))}}, {}, "[3, 2]"},
        {"wrong rank", {{"x", MLFeatureValue(testing::floatArray({6}, {0, 0, 0, 0, 0, 0}))}}, {}, "expects [2, 3]"},
        {"backing of the wrong shape", {{"x", good}}, wrongBacking, "backing of output 'y'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            model_->prediction(MLDictionaryFeatureProvider(c.features), c.options);
            ADD_FAILURE() << "predicted";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.code(), MLModelError::Code::invalidInput);
            EXPECT_NE(e.description().find(c.mention), std::string::npos) << e.description();
        }
    }
}

TEST_F(Predictions, BatchesRunInOrder) {
    std::vector<std::shared_ptr<MLFeatureProvider>> inputs;
    for (int b = 0; b < 3; ++b) {
        inputs.push_back(std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"x", testing::floatArray({2, 3}, std::vector<float>(6, static_cast<float>(b)))}}));
    }
    auto results = model_->predictions(MLArrayBatchProvider(inputs));
    ASSERT_EQ(results->count(), 3);
    for (int b = 0; b < 3; ++b) {
        EXPECT_EQ((*results->features(b).featureValue("y")->multiArrayValue())[0], 2.0 * b + 1);
    }
}

TEST(StatefulPredictions, StatesStartAtZeroAndAreIndependent) {
    const auto path = std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "coreml" / "stateful_cache.mlmodelc";
    MLModel model(path);
    EXPECT_EQ(model.modelDescription().stateNames, (std::vector<std::string>{"acc", "cache"}));
    auto input = [](float v) {
        auto x = testing::floatArray({1, 4}, {v, v, v, v});
        auto pos = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
        return MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", x}, {"pos", pos}});
    };
    auto first = model.newState();
    auto second = model.newState();
    model.prediction(input(1), *first);
    model.prediction(input(2), *first);
    auto fromSecond = model.prediction(input(5), *second);
    EXPECT_EQ((*fromSecond->featureValue("total")->multiArrayValue())[0], 5.0);
    first->withMultiArray("acc", [](MLMultiArray& acc) {
        EXPECT_EQ(acc[0], 3.0);
        acc.setValue(0, 10.0);  // written between predictions
    });
    auto third = model.prediction(input(1), *first);
    EXPECT_EQ((*third->featureValue("total")->multiArrayValue())[0], 11.0);
    EXPECT_THROW(first->withMultiArray("nope", [](MLMultiArray&) {}), std::invalid_argument);
    try {
        model.prediction(input(1));
        FAIL() << "predicted a stateful model without a state";
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.code(), MLModelError::Code::invalidInput);
    }
}

// Inputs in the interpreter's own storage are read where they lie: an operation that could
// update its input in place must not write into the caller's array, and an output that is the
// input's data must not share the caller's memory.
TEST(InputsReadInPlace, AreNeitherChangedNorSharedWithOutputs) {
    TempFolder folder;
    const std::string head = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 4]> x, tensor<fp32, [1, 1]> u) {
)";
    MLModel update(modelwriter::writeModelFolder(folder.path() / "update.mlmodelc", head + R"(
            tensor<fp32, [1, 4]> s = slice_update(begin = tensor<int32, [2]>([0, 1]), end = tensor<int32, [2]>([1, 2]), update = u, x = x)[name = string("s")];
        } -> (s);
}
)"));
    MLModel view(modelwriter::writeModelFolder(folder.path() / "view.mlmodelc", head + R"(
            tensor<fp32, [4]> y = reshape(shape = tensor<int32, [1]>([4]), x = x)[name = string("y")];
        } -> (y);
}
)"));
    auto x = testing::floatArray({1, 4}, {1, 2, 3, 4});
    const MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", x}, {"u", testing::floatArray({1, 1}, {9})}});
    const auto updated = update.prediction(input);
    EXPECT_EQ(testing::valuesOf(*updated->featureValue("s")->multiArrayValue()), (std::vector<double>{1, 9, 3, 4}));
    EXPECT_EQ(testing::valuesOf(*x), (std::vector<double>{1, 2, 3, 4}));
    const auto viewed = view.prediction(input);
    x->fill(0);
    EXPECT_EQ(testing::valuesOf(*viewed->featureValue("y")->multiArrayValue()), (std::vector<double>{1, 2, 3, 4}));
}

// A cache passed as its own update's backing is written where it lies: one row changes and no
// copy goes in or out. Where the program still reads the cache after the update, another output
// shows the cache itself, or a second input shares its memory, the values stay those of a
// prediction made on a copy.
TEST(InputsLentToTheirBacking, ChangeOnlyWhatTheUpdateWrites) {
    TempFolder folder;
    const std::string head = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 4]> x, tensor<fp32, [1, 4]> w, tensor<fp32, [1, 1]> u) {
            tensor<fp32, [1, 4]> s = slice_update(begin = tensor<int32, [2]>([0, 1]), end = tensor<int32, [2]>([1, 2]), update = u, x = x)[name = string("s")];
)";
    struct Case {
        const char* name;
        const char* body;
        const char* outputs;
        bool sameArrayTwice;
        std::vector<double> other;  // the second output
    };
    const std::vector<Case> cases = {
        {"update only", "", "s, w", false, {5, 6, 7, 8}},
        {"cache read after the update", R"(            tensor<fp32, [1, 4]> t = add(x = x, y = w)[name = string("t")];
)", "s, t", false, {6, 8, 10, 12}},
        {"cache returned as it is", R"(            tensor<fp32, [1, 4]> t = identity(x = x)[name = string("t")];
)", "s, t", false, {1, 2, 3, 4}},
        {"second input on the same memory", R"(            tensor<fp32, [1, 4]> t = mul(x = w, y = fp32(0x1p+1))[name = string("t")];
)", "s, t", true, {2, 4, 6, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MLModel model(modelwriter::writeModelFolder(folder.path() / (std::string(c.name) + ".mlmodelc"),
                                                    head + c.body + "        } -> (" + c.outputs + ");\n}\n"));
        auto x = testing::floatArray({1, 4}, {1, 2, 3, 4});
        auto w = c.sameArrayTwice ? x : testing::floatArray({1, 4}, {5, 6, 7, 8});
        MLPredictionOptions options;
        options.outputBackings = {{"s", x}};
        const auto result = model.prediction(
            MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", x}, {"w", w}, {"u", testing::floatArray({1, 1}, {9})}}),
            options);
        EXPECT_EQ(result->featureValue("s")->multiArrayValue(), x);
        EXPECT_EQ(testing::valuesOf(*x), (std::vector<double>{1, 9, 3, 4}));
        const std::string second = std::string(c.outputs).substr(3);
        EXPECT_EQ(testing::valuesOf(*result->featureValue(second)->multiArrayValue()), c.other);
    }
}

// Slices copy whole runs of the last axis where they can; strided runs still pick value by value;
// a slice that is one contiguous run of its input reads the input where it lies.
// Half-precision outputs are written into recycled storage, which must stay the caller's while
// the arrays live: results of an earlier prediction keep their values.
TEST(SlicedOutputs, KeepTheirValuesAcrossPredictions) {
    TempFolder folder;
    MLModel model(modelwriter::writeModelFolder(folder.path() / "slices.mlmodelc", R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [2, 3, 4]> x) {
            tensor<fp16, [1, 3, 2]> run = slice_by_index(begin = tensor<int32, [3]>([1, 0, 1]), end = tensor<int32, [3]>([2, 3, 3]), x = x)[name = string("run")];
            tensor<fp16, [2, 2, 2]> strided = slice_by_index(begin = tensor<int32, [3]>([0, 1, 0]), end = tensor<int32, [3]>([2, 3, 4]), stride = tensor<int32, [3]>([1, 1, 2]), x = x)[name = string("strided")];
            tensor<fp16, [1, 2, 4]> rows = slice_by_index(begin = tensor<int32, [3]>([1, 1, 0]), end = tensor<int32, [3]>([2, 3, 4]), x = x)[name = string("rows")];
        } -> (run, strided, rows);
}
)"));
    std::vector<float> values(24);
    for (int k = 0; k < 24; ++k) values[static_cast<std::size_t>(k)] = static_cast<float>(k);
    auto x = testing::floatArray({2, 3, 4}, values);
    const auto first = model.prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", x}}));
    x->fill(-1);
    for (int k = 0; k < 3; ++k) model.prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", x}}));
    const auto run = first->featureValue("run")->multiArrayValue();
    const auto strided = first->featureValue("strided")->multiArrayValue();
    EXPECT_EQ(run->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(testing::valuesOf(*run), (std::vector<double>{13, 14, 17, 18, 21, 22}));
    EXPECT_EQ(testing::valuesOf(*strided), (std::vector<double>{4, 6, 8, 10, 16, 18, 20, 22}));
    EXPECT_EQ(testing::valuesOf(*first->featureValue("rows")->multiArrayValue()), (std::vector<double>{16, 17, 18, 19, 20, 21, 22, 23}));
}

TEST(ComputeUnits, HaveTheirPrintedNames) {
    EXPECT_EQ(toString(MLComputeUnits::cpuOnly), "cpuOnly");
    EXPECT_EQ(toString(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    EXPECT_EQ(toString(static_cast<MLComputeUnits>(9)), "unknown(9)");
}

}  // namespace
}  // namespace coreml
