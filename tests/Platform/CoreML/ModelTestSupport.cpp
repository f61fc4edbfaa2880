#include "ModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <unistd.h>

namespace coreml::testing {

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

std::filesystem::path writeModel(const std::filesystem::path& folder, const std::string& name, const std::string& mil,
                                 const std::vector<std::uint8_t>& weights) {
    const auto model = folder / (name + ".mlmodelc");
    std::filesystem::create_directories(model / "weights");
    std::ofstream(model / "model.mil") << mil;
    if (!weights.empty()) {
        std::ofstream out(model / "weights" / "weight.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(weights.data()), static_cast<std::streamsize>(weights.size()));
    }
    return model;
}

namespace {
template <typename T>
void put(std::vector<std::uint8_t>& out, T value) {
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.insert(out.end(), bytes, bytes + sizeof(T));
}
}  // namespace

std::uint64_t BlobWriter::add(std::uint32_t typeCode, const std::vector<std::uint8_t>& data, std::uint64_t paddingBits) {
    const std::uint64_t offset = 64 + blobs_.size();
    std::vector<std::uint8_t> record;
    put<std::uint32_t>(record, 0xDEADBEEFu);
    put<std::uint32_t>(record, typeCode);
    put<std::uint64_t>(record, data.size());
    put<std::uint64_t>(record, offset + 64);
    put<std::uint64_t>(record, paddingBits);
    record.resize(64, 0);
    blobs_.insert(blobs_.end(), record.begin(), record.end());
    blobs_.insert(blobs_.end(), data.begin(), data.end());
    while (blobs_.size() % 64) blobs_.push_back(0);
    ++count_;
    return offset;
}

std::uint64_t BlobWriter::addFloats(const std::vector<float>& values) {
    std::vector<std::uint8_t> data(values.size() * 4);
    std::memcpy(data.data(), values.data(), data.size());
    return add(2, data);
}

std::vector<std::uint8_t> BlobWriter::bytes() const {
    std::vector<std::uint8_t> out;
    put<std::uint32_t>(out, count_);
    put<std::uint32_t>(out, 2);
    out.resize(64, 0);
    out.insert(out.end(), blobs_.begin(), blobs_.end());
    return out;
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
