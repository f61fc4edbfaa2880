#include "Platform/LanguageModel/KVCache.hpp"

#include <algorithm>

namespace languagemodel {

KVCache::KVCache(int layerCount, int keyValueHeads, int headDimension)
    : rowSize_(keyValueHeads * headDimension), keys_(layerCount), values_(layerCount) {}

std::pair<float*, float*> KVCache::extend(int layer, int count) {
    const std::size_t offset = static_cast<std::size_t>(length_) * rowSize_;
    const std::size_t size = static_cast<std::size_t>(count) * rowSize_;
    auto& k = keys_[layer];
    auto& v = values_[layer];
    k.resize(offset);  // drop anything appended but never committed
    v.resize(offset);
    k.resize(offset + size);
    v.resize(offset + size);
    return {k.data() + offset, v.data() + offset};
}

void KVCache::append(int layer, const float* keys, const float* values, int count) {
    const auto [k, v] = extend(layer, count);
    const std::size_t size = static_cast<std::size_t>(count) * rowSize_;
    std::copy(keys, keys + size, k);
    std::copy(values, values + size, v);
}

}  // namespace languagemodel
