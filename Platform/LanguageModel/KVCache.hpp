#pragma once

#include <utility>
#include <vector>

#include "Platform/LanguageModel/UninitializedAllocator.hpp"

namespace languagemodel {

/// Keys and values of every layer for the positions processed so far: per layer and position,
/// `keyValueHeads * headDimension` floats of each.
class KVCache {
public:
    KVCache(int layerCount, int keyValueHeads, int headDimension);

    /// Positions held (the next position to compute).
    int length() const { return length_; }
    int rowSize() const { return rowSize_; }

    /// Appends `count` positions of one layer; all layers must append the same count before
    /// `commit` advances the length.
    void append(int layer, const float* keys, const float* values, int count);
    /// Makes room for `count` positions of one layer after those held and returns where their
    /// keys and values go (uninitialised; the caller fills them). Counts as an append.
    std::pair<float*, float*> extend(int layer, int count);
    void commit(int count) { length_ += count; }

    const float* keys(int layer) const { return keys_[layer].data(); }
    const float* values(int layer) const { return values_[layer].data(); }

private:
    int rowSize_;
    int length_ = 0;
    std::vector<FloatBuffer> keys_;
    std::vector<FloatBuffer> values_;
};

}  // namespace languagemodel
