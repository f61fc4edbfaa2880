#pragma once

#include "Platform/CoreML/MLFeatureDescription.hpp"

#include <map>
#include <string>
#include <vector>

namespace coreml {

/// What a loaded model (its selected function) takes and gives.
struct MLModelDescription {
    std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> stateDescriptionsByName;
    /// Names in the order the program declares them.
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    std::vector<std::string> stateNames;
    /// metadata.json `userDefinedMetadata`, when the folder has one.
    std::map<std::string, std::string> metadata;
    /// Every function of the program, and the one run by default.
    std::vector<std::string> functionNames;
    std::string defaultFunctionName;
};

}  // namespace coreml
