#pragma once

#include <vector>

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
    void commit(int count) { length_ += count; }

    const float* keys(int layer) const { return keys_[layer].data(); }
    const float* values(int layer) const { return values_[layer].data(); }

private:
    int rowSize_;
    int length_ = 0;
    std::vector<std::vector<float>> keys_;
    std::vector<std::vector<float>> values_;
};

}  // namespace languagemodel
