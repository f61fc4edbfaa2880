#include "Sonaric/CoreMLSupport/ANEMemoryOptimizer.hpp"

#include "Sonaric/Diarizer/DiarizerError.hpp"
#include "Sonaric/CoreMLSupport/ANEMemoryUtils.hpp"

#include <algorithm>
#include <cstring>

namespace sonaric {

std::shared_ptr<coreml::MLMultiArray> ANEMemoryOptimizer::createAlignedArray(const std::vector<std::int64_t>& shape,
                                                                             coreml::MLMultiArrayDataType dataType) {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (const std::exception&) {
        throw DiarizerError::memoryAllocationFailed();
    }
}

std::shared_ptr<coreml::MLMultiArray> ANEMemoryOptimizer::getPooledBuffer(const std::string& key,
                                                                          const std::vector<std::int64_t>& shape,
                                                                          coreml::MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    auto it = bufferPool_.find(key);
    if (it != bufferPool_.end() && it->second->shape() == shape && it->second->dataType() == dataType) {
        return it->second;
    }
    auto array = createAlignedArray(shape, dataType);
    bufferPool_[key] = array;
    return array;
}

void ANEMemoryOptimizer::preallocateBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                           coreml::MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    auto array = createAlignedArray(shape, dataType);
    bufferPool_[key] = std::move(array);
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    bufferPool_.clear();
}

std::size_t ANEMemoryOptimizer::pooledBufferCount() const {
    std::lock_guard lock(bufferLock_);
    return bufferPool_.size();
}

std::shared_ptr<coreml::MLMultiArray> ANEMemoryOptimizer::createZeroCopyView(const coreml::MLMultiArray& source,
                                                                             const std::vector<std::int64_t>& shape,
                                                                             std::int64_t offset) {
    try {
        return ANEMemoryUtils::createZeroCopyView(source, offset, shape);
    } catch (const ANEMemoryUtils::ANEMemoryError&) {
        throw DiarizerError::invalidArrayBounds();
    }
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, coreml::MLMultiArray& destination, std::int64_t offset,
                                       bool clearRemaining) noexcept {
    if (destination.dataType() != coreml::MLMultiArrayDataType::float32 || offset < 0 || offset > destination.count()) {
        return;
    }
    const std::int64_t n = std::min<std::int64_t>(destination.count() - offset, static_cast<std::int64_t>(source.size()));
    float* data = static_cast<float*>(destination.dataPointer());
    std::memcpy(data + offset, source.data(), static_cast<std::size_t>(n) * sizeof(float));
    if (clearRemaining && offset + n < destination.count()) {
        std::fill(data + offset + n, data + destination.count(), 0.0f);
    }
}

}  // namespace sonaric
