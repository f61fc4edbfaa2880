#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace sonaric {

/// A pool of named, zero-filled, aligned multi-arrays reused from call to call (one per role,
/// such as "vad_hidden_state"), plus zero-copy views and a fast copy of samples. Failures are
/// DiarizerError memoryAllocationFailed / invalidArrayBounds. Thread-safe; the arrays handed out
/// are not synchronised.
class ANEMemoryOptimizer {
public:
    static constexpr std::int64_t aneAlignment = 64;
    static constexpr std::int64_t aneTileSize = 16;

    ANEMemoryOptimizer() = default;

    /// A new zero-filled aligned array (not pooled).
    std::shared_ptr<coreml::MLMultiArray> createAlignedArray(const std::vector<std::int64_t>& shape,
                                                             coreml::MLMultiArrayDataType dataType);
    /// The pooled array of `key` when its shape and data type match; otherwise a new zero-filled
    /// one that replaces it. A failed allocation leaves the pool unchanged.
    std::shared_ptr<coreml::MLMultiArray> getPooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                                          coreml::MLMultiArrayDataType dataType);
    /// Creates a zero-filled array under `key`, replacing any there.
    void preallocateBuffer(const std::string& key, const std::vector<std::int64_t>& shape, coreml::MLMultiArrayDataType dataType);
    void clearBufferPool();
    /// A view with the optimal strides of `shape` starting `offset` elements into `source`.
    std::shared_ptr<coreml::MLMultiArray> createZeroCopyView(const coreml::MLMultiArray& source,
                                                             const std::vector<std::int64_t>& shape, std::int64_t offset);
    /// Copies min(destination count - offset, source size) floats into a float32 destination's
    /// storage from element `offset` on; with `clearRemaining`, the elements after them become 0.
    /// Does nothing for other data types or an offset outside the destination. Never throws.
    void optimizedCopy(std::span<const float> source, coreml::MLMultiArray& destination, std::int64_t offset,
                       bool clearRemaining = false) noexcept;

    std::size_t pooledBufferCount() const;

private:
    mutable std::mutex bufferLock_;
    std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> bufferPool_;
};

}  // namespace sonaric
