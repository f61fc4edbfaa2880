#include "ModelTestSupport.hpp"

#include <atomic>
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

}  // namespace coreml::testing
