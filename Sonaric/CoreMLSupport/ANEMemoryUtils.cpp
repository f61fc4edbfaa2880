#include "Sonaric/CoreMLSupport/ANEMemoryUtils.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace sonaric {

namespace {

const char* caseName(ANEMemoryUtils::ANEMemoryError::Case c) {
    switch (c) {
        case ANEMemoryUtils::ANEMemoryError::Case::allocationFailed: return "allocationFailed";
        case ANEMemoryUtils::ANEMemoryError::Case::invalidShape: return "invalidShape";
        case ANEMemoryUtils::ANEMemoryError::Case::unsupportedDataType: return "unsupportedDataType";
    }
    return "unknown";
}

std::int64_t checkedMultiply(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r)) {
        throw std::overflow_error("multi-array shape arithmetic overflows");
    }
    return r;
}

}  // namespace

ANEMemoryUtils::ANEMemoryError::ANEMemoryError(Case errorCase) : CaseError(errorCase, caseName(errorCase)) {}

std::vector<std::int64_t> ANEMemoryUtils::calculateOptimalStrides(const std::vector<std::int64_t>& shape,
                                                                  coreml::MLMultiArrayDataType) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    if (shape.empty()) {
        return strides;
    }
    const std::int64_t last = shape.back();
    if (last < 0 || last > std::numeric_limits<std::int64_t>::max() - aneTileSize) {
        throw std::overflow_error("multi-array shape arithmetic overflows");
    }
    std::int64_t a = (last + aneTileSize - 1) / aneTileSize * aneTileSize;
    for (std::size_t k = shape.size() - 1; k-- > 0;) {
        strides[k] = a;
        a = checkedMultiply(a, shape[k]);
    }
    return strides;
}

std::shared_ptr<coreml::MLMultiArray> ANEMemoryUtils::createAlignedArray(const std::vector<std::int64_t>& shape,
                                                                         coreml::MLMultiArrayDataType dataType, bool zeroClear) {
    std::int64_t bytes = 0;
    std::vector<std::int64_t> strides;
    try {
        strides = calculateOptimalStrides(shape, dataType);
        const std::int64_t elements = shape.empty() ? 0 : checkedMultiply(strides[0], shape[0]);
        bytes = checkedMultiply(elements, static_cast<std::int64_t>(getElementSize(dataType)));
        if (bytes > std::numeric_limits<std::int64_t>::max() - aneAlignment) {
            throw std::overflow_error("too large");
        }
    } catch (const std::overflow_error&) {
        throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
    }
    bytes = std::max<std::int64_t>(aneAlignment, (bytes + aneAlignment - 1) / aneAlignment * aneAlignment);
    void* memory = nullptr;
    if (::posix_memalign(&memory, static_cast<std::size_t>(aneAlignment), static_cast<std::size_t>(bytes)) != 0 || !memory) {
        throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
    }
    if (zeroClear) {
        std::memset(memory, 0, static_cast<std::size_t>(bytes));
    }
    try {
        return std::make_shared<coreml::MLMultiArray>(memory, shape, dataType, strides, [](void* p) { std::free(p); });
    } catch (...) {
        std::free(memory);
        throw;
    }
}

bool ANEMemoryUtils::viewFits(std::int64_t sourceCount, std::int64_t offset, const std::vector<std::int64_t>& shape,
                              const std::vector<std::int64_t>& strides) {
    if (offset < 0 || strides.size() != shape.size()) {
        return false;
    }
    std::int64_t last = offset;  // the furthest element the view reaches, plus one
    bool empty = false;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] < 0 || strides[k] < 0) return false;
        if (shape[k] == 0) empty = true;
        std::int64_t reach = 0;
        if (shape[k] > 0 && __builtin_mul_overflow(shape[k] - 1, strides[k], &reach)) return false;
        if (__builtin_add_overflow(last, reach, &last)) return false;
    }
    return empty ? offset <= sourceCount : last + 1 <= sourceCount;
}

std::shared_ptr<coreml::MLMultiArray> ANEMemoryUtils::createZeroCopyView(const coreml::MLMultiArray& source, std::int64_t offset,
                                                                         const std::vector<std::int64_t>& shape,
                                                                         const std::optional<std::vector<std::int64_t>>& strides) {
    std::vector<std::int64_t> viewStrides;
    try {
        viewStrides = strides ? *strides : calculateOptimalStrides(shape, source.dataType());
    } catch (const std::overflow_error&) {
        throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
    }
    if (!viewFits(source.count(), offset, shape, viewStrides)) {
        throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
    }
    auto* base = static_cast<std::uint8_t*>(source.dataPointer()) + offset * static_cast<std::int64_t>(getElementSize(source.dataType()));
    return std::make_shared<coreml::MLMultiArray>(base, shape, source.dataType(), viewStrides);
}

std::size_t ANEMemoryUtils::getElementSize(coreml::MLMultiArrayDataType dataType) { return coreml::elementSize(dataType); }

void ANEMemoryUtils::prefetchForANE(const coreml::MLMultiArray& array) { sonaric::prefetchForANE(array); }

bool isANEAligned(const coreml::MLMultiArray& array) {
    return reinterpret_cast<std::uintptr_t>(array.dataPointer()) % static_cast<std::uintptr_t>(ANEMemoryUtils::aneAlignment) == 0;
}

void prefetchForANE(const coreml::MLMultiArray& array) {
    [[maybe_unused]] volatile const void* pointer = array.dataPointer();
    [[maybe_unused]] volatile auto type = array.dataType();
    [[maybe_unused]] volatile auto count = array.count();
}

void prefetchToNeuralEngine(const coreml::MLMultiArray& array) {
    if (array.count() > 0) {
        [[maybe_unused]] volatile double first = array[0];
        [[maybe_unused]] volatile double last = array[array.count() - 1];
    }
}

}  // namespace sonaric
