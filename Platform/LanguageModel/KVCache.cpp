#include "Platform/LanguageModel/KVCache.hpp"

namespace languagemodel {

KVCache::KVCache(int layerCount, int keyValueHeads, int headDimension)
    : rowSize_(keyValueHeads * headDimension), keys_(layerCount), values_(layerCount) {}

void KVCache::append(int layer, const float* keys, const float* values, int count) {
    const std::size_t offset = static_cast<std::size_t>(length_) * rowSize_;
    const std::size_t size = static_cast<std::size_t>(count) * rowSize_;
    auto& k = keys_[layer];
    auto& v = values_[layer];
    k.resize(offset);  // drop anything appended but never committed
    v.resize(offset);
    k.insert(k.end(), keys, keys + size);
    v.insert(v.end(), values, values + size);
}

}  // namespace languagemodel
