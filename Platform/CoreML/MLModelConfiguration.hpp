#pragma once

#include "Platform/CoreML/MLComputeUnits.hpp"

#include <optional>
#include <string>

namespace coreml {

/// How to load a model. Everything runs on the CPU in fp32 here; the hardware choices are
/// recorded and logged only.
struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    /// The function of a multi-function model to run; absent: the model's default function
    /// (metadata.json `defaultFunctionName`, else "main", else the only function).
    std::optional<std::string> functionName;
};

}  // namespace coreml
