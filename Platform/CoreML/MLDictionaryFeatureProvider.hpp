#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"

#include <map>
#include <memory>
#include <string>

namespace coreml {

/// A feature provider over a fixed dictionary of values. Prediction results are of this type.
class MLDictionaryFeatureProvider : public MLFeatureProvider {
public:
    explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary);
    /// Convenience: every entry a multi-array value. Throws std::invalid_argument for a null array.
    explicit MLDictionaryFeatureProvider(const std::map<std::string, std::shared_ptr<MLMultiArray>>& arrays);

    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(const std::string& featureName) const override;

    const std::map<std::string, MLFeatureValue>& dictionary() const { return dictionary_; }
    /// The multi-array under `featureName`, or null.
    std::shared_ptr<MLMultiArray> multiArray(const std::string& featureName) const;

private:
    std::map<std::string, MLFeatureValue> dictionary_;
};

}  // namespace coreml
