#include "Sonaric/CoreMLSupport/MLArrayCache.hpp"

#include "Sonaric/CoreMLSupport/ANEOptimizer.hpp"

#include <functional>

namespace sonaric {

std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const {
    std::size_t h = std::hash<std::size_t>{}(key.shape.size());
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    for (std::int64_t d : key.shape) mix(std::hash<std::int64_t>{}(d));
    mix(std::hash<std::int32_t>{}(static_cast<std::int32_t>(key.dataType)));
    return h;
}

MLArrayCache::MLArrayCache() = default;

MLArrayCache& MLArrayCache::shared() {
    static MLArrayCache instance;
    return instance;
}

std::shared_ptr<coreml::MLMultiArray> MLArrayCache::getArray(const std::vector<std::int64_t>& shape,
                                                             coreml::MLMultiArrayDataType dataType) {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, dataType});
    if (it != cache_.end() && !it->second.empty()) {
        auto array = it->second.back();
        it->second.pop_back();
        return array;
    }
    return ANEOptimizer::createANEAlignedArray(shape, dataType);
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<std::int64_t>, coreml::MLMultiArrayDataType>>& shapes) {
    std::lock_guard lock(mutex_);
    const std::size_t n = shapes.size();
    logger_.info("Pre-warming cache with " + std::to_string(n) + " shapes");
    if (n == 0) return;
    const std::size_t perShape = std::min<std::size_t>(static_cast<std::size_t>(maxCacheSize) / n, 5);
    for (const auto& [shape, dataType] : shapes) {
        std::vector<std::shared_ptr<coreml::MLMultiArray>> arrays;
        try {
            if (n <= static_cast<std::size_t>(maxCacheSize)) {
                for (std::size_t k = 0; k < perShape; ++k) arrays.push_back(ANEOptimizer::createANEAlignedArray(shape, dataType));
            }
        } catch (const std::exception& e) {
            std::string text = "[";
            for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
            logger_.error("Failed to pre-warm shape " + text + "]: " + e.what());
            continue;
        }
        cache_[CacheKey{shape, dataType}] = std::move(arrays);
    }
}

std::optional<std::size_t> MLArrayCache::cachedCount(const std::vector<std::int64_t>& shape, coreml::MLMultiArrayDataType dataType) const {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, dataType});
    if (it == cache_.end()) return std::nullopt;
    return it->second.size();
}

}  // namespace sonaric
