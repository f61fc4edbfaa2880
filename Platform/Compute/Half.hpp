#pragma once

#include <cstddef>
#include <cstdint>

namespace compute {

/// IEEE 754 binary16 <-> binary32. Round to nearest even; NaN, infinity and subnormals kept.
float halfToFloat(std::uint16_t h);
std::uint16_t floatToHalf(float f);

void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t count);
void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t count);

/// convertHalfToFloat with large arrays split over the process-wide pool: widening the weights
/// of a big model is bound by page faults, which several threads take in parallel.
void convertHalfToFloatInParallel(const std::uint16_t* source, float* destination, std::size_t count);
/// convertFloatToHalf the same way, for large outputs narrowed every step.
void convertFloatToHalfInParallel(const float* source, std::uint16_t* destination, std::size_t count);

}  // namespace compute
