#pragma once

#include "Platform/Whisper/GgmlType.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace compute {
class ThreadPool;
}

namespace whisper {

/// A linear layer's weights stored in symmetric blocks of 32 (Q8_0, Q5_0, Q4_0: a half-float
/// scale times small integers), repacked once for products on the processor's int8 dot-product
/// units (AVX-512 VNNI): the integers unchanged as bytes, 16 outputs side by side, so no weight
/// is rounded again. Activations are quantised per row and block of 32 to 8 bits with their own
/// scale (as the weights are), multiplied in integers and each block's sum scaled into an fp32
/// accumulator.
///
/// y (rows x out) = x (rows x in) * Wᵀ, row-major and dense.
class Int8Weights {
public:
    /// Whether the processor has the units (AVX-512 F, BW and VNNI), checked once.
    static bool available();
    /// Whether `type` is one of the symmetric block types this packs.
    static bool packs(GgmlType type);

    Int8Weights() = default;
    /// `rows` rows of `cols` values (a multiple of 32) in `type`, `rowBytes` apart.
    static Int8Weights pack(GgmlType type, const std::uint8_t* data, std::int64_t rows, std::int64_t cols);

    bool empty() const { return storage_ == nullptr; }
    std::size_t bytes() const;

    void multiply(compute::ThreadPool& pool, std::int64_t rows, const float* x, float* y) const;

    struct Storage;

private:
    std::shared_ptr<const Storage> storage_;
};

}  // namespace whisper
