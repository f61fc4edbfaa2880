#pragma once

#include "Platform/CoreML/MLMultiArrayDataType.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace coreml {

/// A strided n-dimensional array of float16, float32, float64 or int32 elements, owning its
/// memory or viewing the caller's. Shapes and strides count elements (not bytes); strides may
/// be padded (rows 16 elements apart) and may be negative.
///
/// Arrays are shared by std::shared_ptr: a prediction that writes into an output backing
/// returns that same object. Not synchronised: do not write one array from two threads.
class MLMultiArray {
public:
    using Deallocator = std::function<void(void* bytes)>;

    /// A new contiguous (row-major) array, zero-filled, its memory 64-byte aligned.
    /// Throws std::invalid_argument for negative extents.
    MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType);

    /// A view over `dataPointer` with the given element strides. The deallocator, if given,
    /// is called with the pointer when the array goes away; without one the caller keeps the
    /// memory alive for as long as the array is used. Throws std::invalid_argument when the
    /// shape and strides disagree in length or a non-empty array has no pointer.
    MLMultiArray(void* dataPointer, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                 std::vector<std::int64_t> strides, Deallocator deallocator = nullptr);

    ~MLMultiArray();
    MLMultiArray(const MLMultiArray&) = delete;
    MLMultiArray& operator=(const MLMultiArray&) = delete;

    const std::vector<std::int64_t>& shape() const { return shape_; }
    const std::vector<std::int64_t>& strides() const { return strides_; }
    MLMultiArrayDataType dataType() const { return dataType_; }
    /// Product of the shape.
    std::int64_t count() const { return count_; }
    void* dataPointer() const { return data_; }

    /// Row-major strides of a shape (no padding).
    static std::vector<std::int64_t> contiguousStrides(const std::vector<std::int64_t>& shape);
    bool isContiguous() const;

    /// Element offset (from dataPointer) of the element with this row-major linear index.
    std::int64_t offsetOf(std::int64_t linearIndex) const;

    /// Element by row-major linear index, whatever the strides; read as a double.
    double operator[](std::int64_t linearIndex) const;
    /// Element at a multi-index (one index per dimension).
    double operator[](const std::vector<std::int64_t>& indices) const;
    void setValue(std::int64_t linearIndex, double value);
    void setValue(const std::vector<std::int64_t>& indices, double value);

    /// Sets every element (through the strides) to `value`.
    void fill(double value);

    /// Copies every element in row-major order into `destination` as floats (count() of them).
    void copyTo(float* destination) const;
    /// Writes count() floats, in row-major order, into the elements (converted to the data type).
    void copyFrom(const float* source);
    void copyTo(std::int32_t* destination) const;
    void copyFrom(const std::int32_t* source);

private:
    double load(std::int64_t offset) const;
    void store(std::int64_t offset, double value);

    void* data_ = nullptr;
    std::vector<std::int64_t> shape_;
    std::vector<std::int64_t> strides_;
    MLMultiArrayDataType dataType_;
    std::int64_t count_ = 0;
    Deallocator deallocator_;
};

}  // namespace coreml
