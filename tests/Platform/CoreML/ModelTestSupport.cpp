#include "ModelTestSupport.hpp"

#include "Platform/Compute/Half.hpp"
#include "tools/model-writer/MilProgram.hpp"
#include "tools/model-writer/ModelFolder.hpp"
#include "tools/model-writer/WeightFileWriter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <unistd.h>

namespace coreml::testing {

namespace {

// These tests' programs are small, and the precision rule keeps small models in fp32. They test
// the interpreter's reduced-precision kernels, so every model here takes the process's product
// path: reduced where the processor has the units, unless the caller holds the process to fp32.
// Set before anything reads the setting (it is read once, at the first product decision).
const bool everyModelOnTheProcessPath = [] {
    ::setenv("MURMLY_COMPUTE_REDUCED_EVERY_MODEL", "1", /*overwrite=*/0);
    return true;
}();

}  // namespace

TempFolder::TempFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("coreml-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path writeCacheableModel(const std::filesystem::path& folder, unsigned seed) {
    std::mt19937 random(seed);
    modelwriter::WeightFileWriter weights;
    modelwriter::MilProgram p(weights);
    const auto w = [&](const std::string& name, long rows, long columns) {
        return p.values(name, {rows, columns}, randomHalves(static_cast<std::size_t>(rows * columns), 1.0f / 32, random));
    };
    p.named("q", {1, 40, 1024}, "linear", "bias = " + p.values("bq", {1024}, randomHalves(1024, 0.5f, random)) + ", weight = " +
                                             w("wq", 1024, 1024) + ", x = x", "fp32");
    p.named("k", {1, 40, 1024}, "linear", "weight = " + w("wk", 1024, 1024) + ", x = x", "fp32");
    p.named("v", {1, 40, 1024}, "linear", "weight = " + w("wv", 1024, 1024) + ", x = x", "fp32");
    const std::string up = p.op({1, 40, 4096}, "linear", "weight = " + w("w1", 4096, 1024) + ", x = x", "fp32");
    const std::string relu = p.op({1, 40, 4096}, "relu", "x = " + up, "fp32");
    p.named("y", {1, 40, 1024}, "linear", "weight = " + w("w2", 1024, 4096) + ", x = " + relu, "fp32");
    return modelwriter::writeModelFolder(folder, p.program("test", "tensor<fp32, [1, 40, 1024]> x", "q, k, v, y"), weights.bytes());
}

std::vector<float> cacheableModelInput() {
    std::mt19937 random(99);
    return randomHalves(40 * 1024, 1.0f, random);
}

std::shared_ptr<MLMultiArray> arrayFromJson(const nlohmann::json& entry) {
    const std::string type = entry.at("dataType");
    const auto dataType = type == "float16" ? MLMultiArrayDataType::float16
                          : type == "int32" ? MLMultiArrayDataType::int32
                          : type == "float64" ? MLMultiArrayDataType::float64
                                              : MLMultiArrayDataType::float32;
    auto array = std::make_shared<MLMultiArray>(entry.at("shape").get<std::vector<std::int64_t>>(), dataType);
    const auto& values = entry.at("values");
    for (std::size_t k = 0; k < values.size(); ++k) array->setValue(static_cast<std::int64_t>(k), values[k].get<double>());
    return array;
}

std::shared_ptr<MLMultiArray> floatArray(const std::vector<std::int64_t>& shape, const std::vector<float>& values) {
    auto array = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::float32);
    array->copyFrom(values.data());
    return array;
}

std::vector<float> randomHalves(std::size_t count, float scale, std::mt19937& random) {
    std::uniform_real_distribution<float> value(-scale, scale);
    std::vector<float> v(count);
    for (float& x : v) x = compute::halfToFloat(compute::floatToHalf(value(random)));
    return v;
}

std::vector<double> valuesOf(const MLMultiArray& array) {
    std::vector<double> v;
    for (std::int64_t k = 0; k < array.count(); ++k) v.push_back(array[k]);
    return v;
}

void expectFixtureOutputs(MLModel& model, const std::filesystem::path& referenceFile) {
    const std::string fixture = referenceFile.stem().string();
    std::ifstream in(referenceFile);
    const auto spec = nlohmann::json::parse(in);
    const double atol = spec.at("atol");
    const double rtol = spec.at("rtol");
    auto state = model.newState();
    int step = 0;
    for (const auto& s : spec.at("steps")) {
        std::map<std::string, MLFeatureValue> features;
        for (const auto& [name, entry] : s.at("inputs").items()) features.emplace(name, MLFeatureValue(arrayFromJson(entry)));
        MLDictionaryFeatureProvider input(features);
        auto result = spec.at("stateful").get<bool>() ? model.prediction(input, *state) : model.prediction(input);
        for (const auto& [name, expected] : s.at("outputs").items()) {
            SCOPED_TRACE(fixture + " step " + std::to_string(step) + " output " + name);
            const auto value = result->featureValue(name);
            ASSERT_TRUE(value.has_value());
            const auto& array = value->multiArrayValue();
            ASSERT_TRUE(array);
            EXPECT_EQ(array->shape(), expected.at("shape").get<std::vector<std::int64_t>>());
            EXPECT_EQ(toString(array->dataType()), toString(arrayFromJson(expected)->dataType()));
            const auto got = valuesOf(*array);
            const auto want = expected.at("values").get<std::vector<double>>();
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t k = 0; k < got.size(); ++k) {
                EXPECT_NEAR(got[k], want[k], atol + rtol * std::fabs(want[k])) << "element " << k;
            }
        }
        ++step;
    }
}

}  // namespace coreml::testing
