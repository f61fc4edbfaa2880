#include "Platform/CoreML/MLFeatureValue.hpp"

namespace coreml {

MLFeatureValue::MLFeatureValue(std::shared_ptr<MLMultiArray> multiArray)
    : type_(multiArray ? MLFeatureType::multiArray : MLFeatureType::invalid), multiArray_(std::move(multiArray)) {}

MLFeatureValue MLFeatureValue::withMultiArray(std::shared_ptr<MLMultiArray> multiArray) {
    return MLFeatureValue(std::move(multiArray));
}

MLFeatureValue MLFeatureValue::withInt64(std::int64_t value) {
    MLFeatureValue v;
    v.type_ = MLFeatureType::int64;
    v.int64_ = value;
    v.double_ = static_cast<double>(value);
    return v;
}

MLFeatureValue MLFeatureValue::withDouble(double value) {
    MLFeatureValue v;
    v.type_ = MLFeatureType::double_;
    v.double_ = value;
    v.int64_ = static_cast<std::int64_t>(value);
    return v;
}

MLFeatureValue MLFeatureValue::withString(std::string value) {
    MLFeatureValue v;
    v.type_ = MLFeatureType::string;
    v.string_ = std::move(value);
    return v;
}

}  // namespace coreml
