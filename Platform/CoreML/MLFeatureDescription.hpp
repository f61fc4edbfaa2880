#pragma once

#include "Platform/CoreML/MLFeatureType.hpp"
#include "Platform/CoreML/MLMultiArrayConstraint.hpp"

#include <optional>
#include <string>

namespace coreml {

/// One input, output or state of a model. Inputs and outputs here are always multi-arrays;
/// states have type `state` and describe their buffer with the same constraint.
struct MLFeatureDescription {
    std::string name;
    MLFeatureType type = MLFeatureType::multiArray;
    bool isOptional = false;
    std::optional<MLMultiArrayConstraint> multiArrayConstraint;
};

}  // namespace coreml
