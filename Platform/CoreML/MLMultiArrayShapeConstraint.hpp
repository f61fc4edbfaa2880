#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace coreml {

enum class MLMultiArrayShapeConstraintType : int {
    unspecified = 1,
    enumerated = 2,
    range = 3,
};

/// Which shapes a flexible input accepts: a [lower, upper] range per dimension (upper -1 means
/// unbounded) or one of a list of shapes. `unspecified` means the default shape only, or any
/// extent where the program leaves a dimension open without saying more.
struct MLMultiArrayShapeConstraint {
    MLMultiArrayShapeConstraintType type = MLMultiArrayShapeConstraintType::unspecified;
    std::vector<std::pair<std::int64_t, std::int64_t>> sizeRangeForDimension;
    std::vector<std::vector<std::int64_t>> enumeratedShapes;
};

}  // namespace coreml
