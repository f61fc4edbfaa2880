#pragma once

#include "Platform/CoreML/Mil/DType.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace coreml::mil {

using Shape = std::vector<std::int64_t>;

/// Product of the extents; throws on negative extents or overflow.
std::int64_t elementCount(const Shape& shape);
std::string shapeText(const Shape& shape);
/// Size arithmetic on extents from a model file: throws std::overflow_error instead of wrapping.
std::int64_t checkedProduct(std::int64_t a, std::int64_t b);
std::int64_t checkedSum(std::int64_t a, std::int64_t b);

/// 64-byte aligned storage of 4-byte elements (floats or int32), or a read-only window into
/// memory someone else owns (a mapped weight file), kept alive by `owner`.
class Buffer {
public:
    /// Uninitialised storage for `count` 4-byte elements.
    static std::shared_ptr<Buffer> allocate(std::int64_t count);
    static std::shared_ptr<Buffer> zeros(std::int64_t count);
    static std::shared_ptr<Buffer> view(void* data, std::int64_t count, std::shared_ptr<const void> owner);
    /// A window into a caller's memory that the caller gives up for the call: an operation may
    /// write its result over it at the value's last use (as over owned storage), but it is never
    /// freed here, never becomes a state's storage and never outlives the call as an output.
    static std::shared_ptr<Buffer> lentView(void* data, std::int64_t count, std::shared_ptr<const void> owner);

    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void* data() const { return data_; }
    std::int64_t count() const { return count_; }
    /// False for a window into someone else's memory, which is never written.
    bool owned() const { return owned_; }
    /// Owned storage or a lent window: free to take a result in place.
    bool writable() const { return owned_ || lent_; }

private:
    Buffer() = default;
    void* data_ = nullptr;
    std::int64_t count_ = 0;
    bool owned_ = false;
    bool lent_ = false;
    std::size_t mapped_ = 0;  ///< size of an own mapping, 0 for heap memory
    std::shared_ptr<const void> owner_;
};

/// A runtime value of the interpreter. Floating types live as fp32, integer and boolean types as
/// int32 (the declared type is kept in `dtype`), strings in `text`. Copies share the buffer.
struct Tensor {
    DType dtype = DType::fp32;
    Shape shape;
    std::shared_ptr<Buffer> buffer;
    std::string text;

    static Tensor make(DType dtype, Shape shape);  ///< uninitialised
    static Tensor zeros(DType dtype, Shape shape);
    static Tensor scalarFloat(float value, DType dtype = DType::fp32);
    static Tensor scalarInt(std::int32_t value, DType dtype = DType::int32);
    static Tensor ints(const std::vector<std::int64_t>& values, DType dtype = DType::int32);
    static Tensor string(std::string value);

    bool isFloat() const { return storedAsFloat(dtype); }
    bool isString() const { return dtype == DType::string; }
    std::int64_t count() const;
    std::int64_t rank() const { return static_cast<std::int64_t>(shape.size()); }
    std::int64_t dim(std::int64_t axis) const;

    float* f() const { return static_cast<float*>(buffer->data()); }
    std::int32_t* i() const { return static_cast<std::int32_t*>(buffer->data()); }
    std::uint32_t* raw() const { return static_cast<std::uint32_t*>(buffer->data()); }

    /// Element `index` as a double, whatever the storage.
    double at(std::int64_t index) const;
    /// All elements as 64-bit integers (floats truncated).
    std::vector<std::int64_t> toInts() const;
    std::vector<float> toFloats() const;
    /// A new tensor with its own copy of the data.
    Tensor clone() const;
    /// Same data, other shape (the element count must agree).
    Tensor reshaped(Shape newShape) const;
    /// A copy stored as `target` (float <-> int conversions: truncation toward zero, bool = non-zero).
    Tensor castTo(DType target) const;
};

/// Normalises a possibly negative axis against a rank; throws std::out_of_range.
std::int64_t normaliseAxis(std::int64_t axis, std::int64_t rank);

}  // namespace coreml::mil
