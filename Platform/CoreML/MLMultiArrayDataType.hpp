#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace coreml {

/// Element types of multi-arrays, with the platform's raw values.
enum class MLMultiArrayDataType : std::int32_t {
    float16 = 0x10010,
    float32 = 0x10020,
    float64 = 0x10040,
    double_ = 0x10040,
    int32 = 0x20020,
};

/// Bytes per element: 2, 4, 8 or 4.
std::size_t elementSize(MLMultiArrayDataType type);
/// "Float16", "Float32", "Float64", "Int32" (the platform's printed names).
std::string toString(MLMultiArrayDataType type);

}  // namespace coreml
