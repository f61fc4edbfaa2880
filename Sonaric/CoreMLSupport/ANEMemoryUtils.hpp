#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/CaseError.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonaric {

enum class ANEMemoryErrorCase { allocationFailed, invalidShape, unsupportedDataType };

/// Low-level layout and allocation of the multi-arrays the toolkit hands to its models:
/// 64-byte aligned buffers, sizes rounded up to 64 bytes, row-major strides with the innermost
/// row padded to a multiple of 16 elements, and views over them without copying.
class ANEMemoryUtils {
public:
    static constexpr std::int64_t aneAlignment = 64;
    static constexpr std::int64_t aneTileSize = 16;

    /// Its description is the case name.
    class ANEMemoryError : public foundation::CaseError<ANEMemoryErrorCase> {
    public:
        using Case = ANEMemoryErrorCase;
        explicit ANEMemoryError(Case errorCase);
        bool operator==(const ANEMemoryError& other) const { return errorCase() == other.errorCase(); }
    };

    /// Row-major strides with the last extent rounded up to a multiple of 16: [3, 5] -> [16, 1],
    /// [2, 1, 640] -> [640, 640, 1]. The data type is not used. Throws std::overflow_error when
    /// the layout does not fit in 64 bits.
    static std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape,
                                                             coreml::MLMultiArrayDataType dataType);

    /// A new array over a 64-byte aligned buffer of (first stride x first extent) elements,
    /// rounded up to 64 bytes (at least 64), freed with the array. Zero-filled when `zeroClear`.
    /// Throws ANEMemoryError allocationFailed (also for shapes too large to lay out).
    static std::shared_ptr<coreml::MLMultiArray> createAlignedArray(const std::vector<std::int64_t>& shape,
                                                                    coreml::MLMultiArrayDataType dataType, bool zeroClear);

    /// A view of `shape` over `source`'s memory starting `offset` elements in, with `strides`
    /// (default: the optimal strides of `shape`). It neither owns nor keeps the source alive.
    /// Throws ANEMemoryError invalidShape when the view would reach past the source's elements
    /// (checked over the strided extent) or the offset is negative.
    static std::shared_ptr<coreml::MLMultiArray> createZeroCopyView(const coreml::MLMultiArray& source, std::int64_t offset,
                                                                    const std::vector<std::int64_t>& shape,
                                                                    const std::optional<std::vector<std::int64_t>>& strides = std::nullopt);

    /// 2 for float16, 8 for float64, 4 otherwise.
    static std::size_t getElementSize(coreml::MLMultiArrayDataType dataType);

    /// Touches the array's pointer, type and count (no effect on this platform).
    static void prefetchForANE(const coreml::MLMultiArray& array);

    /// Whether a view of `shape`/`strides` at `offset` stays within `sourceCount` elements.
    static bool viewFits(std::int64_t sourceCount, std::int64_t offset, const std::vector<std::int64_t>& shape,
                         const std::vector<std::int64_t>& strides);
};

/// The multi-array members the toolkit adds: the data pointer is a multiple of 64.
bool isANEAligned(const coreml::MLMultiArray& array);
/// Reads the pointer, data type and element count and discards them.
void prefetchForANE(const coreml::MLMultiArray& array);
/// Reads the first and the last element (when there is one) and discards them.
void prefetchToNeuralEngine(const coreml::MLMultiArray& array);

}  // namespace sonaric
