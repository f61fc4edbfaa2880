#pragma once

#include "Platform/CoreML/MLFeatureValue.hpp"

#include <optional>
#include <set>
#include <string>

namespace coreml {

/// Anything that hands named feature values to a model, or gives back its results.
/// A model reads only the names it declares; extra features are ignored.
class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;
    virtual std::set<std::string> featureNames() const = 0;
    /// The value under `featureName`, or nothing.
    virtual std::optional<MLFeatureValue> featureValue(const std::string& featureName) const = 0;
};

}  // namespace coreml
