#include "Sonaric/CoreMLSupport/ANEOptimizer.hpp"

#include "Platform/Foundation/SystemError.hpp"
#include "Sonaric/CoreMLSupport/ANEMemoryUtils.hpp"

#include <vector>

namespace sonaric {

std::shared_ptr<coreml::MLMultiArray> ANEOptimizer::createANEAlignedArray(const std::vector<std::int64_t>& shape,
                                                                          coreml::MLMultiArrayDataType dataType) {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, false);
    } catch (const ANEMemoryUtils::ANEMemoryError& e) {
        if (e.errorCase() == ANEMemoryUtils::ANEMemoryError::Case::allocationFailed) {
            throw foundation::SystemError(errorDomain, -1, std::nullopt, "Failed to allocate ANE-aligned memory");
        }
        throw foundation::SystemError(errorDomain, -1, std::nullopt, std::string("ANE memory allocation error: ") + e.what());
    } catch (const std::exception& e) {
        throw foundation::SystemError(errorDomain, -1, std::nullopt, std::string("ANE memory allocation error: ") + e.what());
    }
}

std::vector<std::int64_t> ANEOptimizer::calculateOptimalStrides(const std::vector<std::int64_t>& shape,
                                                                coreml::MLMultiArrayDataType dataType) {
    return ANEMemoryUtils::calculateOptimalStrides(shape, dataType);
}

std::shared_ptr<coreml::MLMultiArray> ANEOptimizer::createZeroCopyView(const coreml::MLMultiArray& source,
                                                                       const std::vector<std::int64_t>& shape, std::int64_t offset) {
    try {
        return ANEMemoryUtils::createZeroCopyView(source, offset, shape);
    } catch (const ANEMemoryUtils::ANEMemoryError&) {
        throw foundation::SystemError(errorDomain, -2, std::nullopt, "View exceeds source array bounds");
    }
}

std::shared_ptr<coreml::MLMultiArray> ANEOptimizer::convertToFloat16(const coreml::MLMultiArray& input) {
    if (input.dataType() != coreml::MLMultiArrayDataType::float32) {
        throw foundation::SystemError(errorDomain, -3, std::nullopt, "Input must be float32");
    }
    auto output = createANEAlignedArray(input.shape(), coreml::MLMultiArrayDataType::float16);
    // Through the strides of both arrays: their padded layouts differ from a flat row.
    std::vector<float> values(static_cast<std::size_t>(input.count()));
    input.copyTo(values.data());
    output->copyFrom(values.data());
    return output;
}

void ANEOptimizer::prefetchToNeuralEngine(const coreml::MLMultiArray& array) { sonaric::prefetchToNeuralEngine(array); }

}  // namespace sonaric
