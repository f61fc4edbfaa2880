#pragma once

#include "Platform/CoreML/MLMultiArrayDataType.hpp"
#include "Platform/CoreML/MLMultiArrayShapeConstraint.hpp"

#include <cstdint>
#include <vector>

namespace coreml {

/// The array an input, output or state takes: its default shape, data type and, for flexible
/// inputs, the accepted shapes. Output shapes may hold -1 where the program leaves an extent
/// open (it depends on the inputs).
struct MLMultiArrayConstraint {
    std::vector<std::int64_t> shape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    MLMultiArrayShapeConstraint shapeConstraint;
};

}  // namespace coreml
