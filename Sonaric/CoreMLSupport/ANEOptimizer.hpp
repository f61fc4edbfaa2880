#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace sonaric {

/// The recogniser-facing variants of ANEMemoryUtils: failures are foundation::SystemError of
/// domain "ANEOptimizer" (-1 allocation, -2 view bounds, -3 not float32).
class ANEOptimizer {
public:
    static constexpr std::int64_t aneAlignment = 64;
    static constexpr std::int64_t aneTileSize = 16;
    static constexpr const char* errorDomain = "ANEOptimizer";

    /// The transducer model a configuration is meant for.
    enum class ModelType { encoder, decoder, joint };

    /// An aligned array whose contents are not cleared. Throws SystemError -1 "Failed to allocate
    /// ANE-aligned memory" when the allocation fails, or -1 "ANE memory allocation error: ..."
    /// for any other failure.
    static std::shared_ptr<coreml::MLMultiArray> createANEAlignedArray(const std::vector<std::int64_t>& shape,
                                                                       coreml::MLMultiArrayDataType dataType);
    static std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape,
                                                             coreml::MLMultiArrayDataType dataType);
    /// A view with the optimal strides of `shape`; SystemError -2 "View exceeds source array
    /// bounds" when it would reach past the source.
    static std::shared_ptr<coreml::MLMultiArray> createZeroCopyView(const coreml::MLMultiArray& source,
                                                                    const std::vector<std::int64_t>& shape, std::int64_t offset);
    /// A new aligned float16 array with the values of a float32 one (element by element through
    /// both arrays' strides). SystemError -3 "Input must be float32" for other types.
    static std::shared_ptr<coreml::MLMultiArray> convertToFloat16(const coreml::MLMultiArray& input);
    static void prefetchToNeuralEngine(const coreml::MLMultiArray& array);
};

}  // namespace sonaric
