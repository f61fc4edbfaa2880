#pragma once

#include "Platform/CoreML/MLFeatureType.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace coreml {

/// One named input or output value: a multi-array (what models take and give here), or an
/// integer, double or string. A cheap value: copies share the same multi-array object.
class MLFeatureValue {
public:
    /// An undefined value (type invalid).
    MLFeatureValue() = default;
    explicit MLFeatureValue(std::shared_ptr<MLMultiArray> multiArray);
    static MLFeatureValue withMultiArray(std::shared_ptr<MLMultiArray> multiArray);
    static MLFeatureValue withInt64(std::int64_t value);
    static MLFeatureValue withDouble(double value);
    static MLFeatureValue withString(std::string value);

    MLFeatureType type() const { return type_; }
    /// The array, or null when the value is not a multi-array.
    const std::shared_ptr<MLMultiArray>& multiArrayValue() const { return multiArray_; }
    std::int64_t int64Value() const { return int64_; }
    double doubleValue() const { return double_; }
    const std::string& stringValue() const { return string_; }

private:
    MLFeatureType type_ = MLFeatureType::invalid;
    std::shared_ptr<MLMultiArray> multiArray_;
    std::int64_t int64_ = 0;
    double double_ = 0.0;
    std::string string_;
};

}  // namespace coreml
