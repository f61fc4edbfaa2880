#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonaric {

/// Ready-made aligned arrays for the recogniser's most common input shapes, so the first
/// transcriptions do not pay for allocation. Arrays handed out belong to the caller for good.
/// Operations are serialised; `shared()` is the process-wide cache.
class MLArrayCache {
public:
    struct CacheKey {
        std::vector<std::int64_t> shape;
        coreml::MLMultiArrayDataType dataType = coreml::MLMultiArrayDataType::float32;
        bool operator==(const CacheKey& other) const { return dataType == other.dataType && shape == other.shape; }
    };
    struct CacheKeyHash {
        std::size_t operator()(const CacheKey& key) const;
    };

    static constexpr int maxCacheSize = 100;

    MLArrayCache();
    static MLArrayCache& shared();

    /// A pre-warmed array for the shape and type (the last one of its list), or a new aligned
    /// one. Contents are undefined. Throws the "ANEOptimizer" errors of the allocation.
    std::shared_ptr<coreml::MLMultiArray> getArray(const std::vector<std::int64_t>& shape, coreml::MLMultiArrayDataType dataType);

    /// For N shapes, stores min(100 / N, 5) new arrays per shape (none when N > 100), replacing
    /// each key's list; a shape whose allocation fails keeps its old list and is logged.
    void prewarm(const std::vector<std::pair<std::vector<std::int64_t>, coreml::MLMultiArrayDataType>>& shapes);

    /// How many arrays the cache holds for a key, or nothing when it has no list for it.
    std::optional<std::size_t> cachedCount(const std::vector<std::int64_t>& shape, coreml::MLMultiArrayDataType dataType) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<CacheKey, std::vector<std::shared_ptr<coreml::MLMultiArray>>, CacheKeyHash> cache_;
    AppLogger logger_{"MLArrayCache"};
};

}  // namespace sonaric
