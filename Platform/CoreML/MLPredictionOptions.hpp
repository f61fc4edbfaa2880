#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <map>
#include <memory>
#include <string>

namespace coreml {

/// Options of one prediction.
struct MLPredictionOptions {
    /// Output name -> the caller's array to receive that output. The result is written through
    /// the array's strides and converted to its data type, and the prediction returns this same
    /// object as the output's value. Its shape must equal the output's. A backing may be the
    /// very array passed as an input: all inputs are read before any backing is written.
    std::map<std::string, std::shared_ptr<MLMultiArray>> outputBackings;
};

}  // namespace coreml
