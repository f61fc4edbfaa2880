#include "Platform/CoreML/MLMultiArray.hpp"

#include "Platform/Compute/Half.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace coreml {

std::size_t elementSize(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return 2;
        case MLMultiArrayDataType::float64: return 8;
        default: return 4;
    }
}

std::string toString(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return "Float16";
        case MLMultiArrayDataType::float32: return "Float32";
        case MLMultiArrayDataType::float64: return "Float64";
        case MLMultiArrayDataType::int32: return "Int32";
    }
    return "MLMultiArrayDataType(" + std::to_string(static_cast<int>(type)) + ")";
}

namespace {

std::int64_t checkedCount(const std::vector<std::int64_t>& shape) {
    std::int64_t n = 1;
    for (std::int64_t d : shape) {
        if (d < 0) {
            throw std::invalid_argument("a multi-array extent is negative");
        }
        if (d != 0 && n > std::numeric_limits<std::int64_t>::max() / 8 / d) {
            throw std::invalid_argument("a multi-array shape is too large");
        }
        n *= d;
    }
    return n;
}

/// Calls body(offset of the row start, row length, inner stride) for every innermost row in
/// row-major order, `row` counting rows.
template <typename Body>
void forEachRow(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides, Body body) {
    const std::size_t rank = shape.size();
    if (rank == 0) {
        body(0, 1, 1);
        return;
    }
    for (std::int64_t d : shape) {
        if (d == 0) {
            return;
        }
    }
    const std::int64_t inner = shape[rank - 1];
    const std::int64_t innerStride = strides[rank - 1];
    std::vector<std::int64_t> index(rank, 0);
    std::int64_t offset = 0;
    while (true) {
        body(offset, inner, innerStride);
        std::size_t axis = rank - 1;
        while (axis > 0) {
            --axis;
            ++index[axis];
            offset += strides[axis];
            if (index[axis] < shape[axis]) {
                break;
            }
            offset -= strides[axis] * shape[axis];
            index[axis] = 0;
            if (axis == 0) {
                return;
            }
        }
        if (rank == 1) {
            return;
        }
    }
}

}  // namespace

MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType)
    : shape_(std::move(shape)), dataType_(dataType) {
    count_ = checkedCount(shape_);
    strides_ = contiguousStrides(shape_);
    std::size_t bytes = static_cast<std::size_t>(count_) * elementSize(dataType_);
    bytes = std::max<std::size_t>(64, (bytes + 63) / 64 * 64);
    data_ = std::aligned_alloc(64, bytes);
    if (!data_) {
        throw std::bad_alloc();
    }
    std::memset(data_, 0, bytes);
    deallocator_ = [](void* p) { std::free(p); };
}

MLMultiArray::MLMultiArray(void* dataPointer, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                           std::vector<std::int64_t> strides, Deallocator deallocator)
    : data_(dataPointer), shape_(std::move(shape)), strides_(std::move(strides)), dataType_(dataType),
      deallocator_(std::move(deallocator)) {
    if (strides_.size() != shape_.size()) {
        throw std::invalid_argument("a multi-array needs one stride per dimension");
    }
    count_ = checkedCount(shape_);
    if (!data_ && count_ > 0) {
        throw std::invalid_argument("a multi-array over caller memory needs a data pointer");
    }
    switch (dataType_) {
        case MLMultiArrayDataType::float16:
        case MLMultiArrayDataType::float32:
        case MLMultiArrayDataType::float64:
        case MLMultiArrayDataType::int32: break;
        default: throw std::invalid_argument("unknown multi-array data type");
    }
}

MLMultiArray::~MLMultiArray() {
    if (deallocator_) {
        deallocator_(data_);
    }
}

std::vector<std::int64_t> MLMultiArray::contiguousStrides(const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    std::int64_t s = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
        strides[k] = s;
        s *= std::max<std::int64_t>(shape[k], 1);
    }
    return strides;
}

bool MLMultiArray::isContiguous() const {
    std::int64_t s = 1;
    for (std::size_t k = shape_.size(); k-- > 0;) {
        if (shape_[k] != 1 && strides_[k] != s) {
            return false;
        }
        s *= shape_[k];
    }
    return true;
}

std::int64_t MLMultiArray::offsetOf(std::int64_t linearIndex) const {
    if (linearIndex < 0 || linearIndex >= count_) {
        throw std::out_of_range("multi-array index " + std::to_string(linearIndex) + " is out of range for " +
                                std::to_string(count_) + " elements");
    }
    std::int64_t offset = 0;
    for (std::size_t k = shape_.size(); k-- > 0;) {
        offset += (linearIndex % shape_[k]) * strides_[k];
        linearIndex /= shape_[k];
    }
    return offset;
}

double MLMultiArray::load(std::int64_t offset) const {
    switch (dataType_) {
        case MLMultiArrayDataType::float16: return compute::halfToFloat(static_cast<const std::uint16_t*>(data_)[offset]);
        case MLMultiArrayDataType::float32: return static_cast<const float*>(data_)[offset];
        case MLMultiArrayDataType::float64: return static_cast<const double*>(data_)[offset];
        case MLMultiArrayDataType::int32: return static_cast<const std::int32_t*>(data_)[offset];
    }
    return 0.0;
}

void MLMultiArray::store(std::int64_t offset, double value) {
    switch (dataType_) {
        case MLMultiArrayDataType::float16:
            static_cast<std::uint16_t*>(data_)[offset] = compute::floatToHalf(static_cast<float>(value));
            break;
        case MLMultiArrayDataType::float32: static_cast<float*>(data_)[offset] = static_cast<float>(value); break;
        case MLMultiArrayDataType::float64: static_cast<double*>(data_)[offset] = value; break;
        case MLMultiArrayDataType::int32: {
            double v = std::isnan(value) ? 0.0 : std::trunc(value);
            v = std::min(std::max(v, -2147483648.0), 2147483647.0);
            static_cast<std::int32_t*>(data_)[offset] = static_cast<std::int32_t>(v);
            break;
        }
    }
}

double MLMultiArray::operator[](std::int64_t linearIndex) const { return load(offsetOf(linearIndex)); }

double MLMultiArray::operator[](const std::vector<std::int64_t>& indices) const {
    if (indices.size() != shape_.size()) {
        throw std::out_of_range("a multi-array index needs one entry per dimension");
    }
    std::int64_t offset = 0;
    for (std::size_t k = 0; k < indices.size(); ++k) {
        if (indices[k] < 0 || indices[k] >= shape_[k]) {
            throw std::out_of_range("multi-array index out of range");
        }
        offset += indices[k] * strides_[k];
    }
    return load(offset);
}

void MLMultiArray::setValue(std::int64_t linearIndex, double value) { store(offsetOf(linearIndex), value); }

void MLMultiArray::setValue(const std::vector<std::int64_t>& indices, double value) {
    if (indices.size() != shape_.size()) {
        throw std::out_of_range("a multi-array index needs one entry per dimension");
    }
    std::int64_t offset = 0;
    for (std::size_t k = 0; k < indices.size(); ++k) {
        if (indices[k] < 0 || indices[k] >= shape_[k]) {
            throw std::out_of_range("multi-array index out of range");
        }
        offset += indices[k] * strides_[k];
    }
    store(offset, value);
}

void MLMultiArray::fill(double value) {
    forEachRow(shape_, strides_, [&](std::int64_t offset, std::int64_t n, std::int64_t step) {
        for (std::int64_t k = 0; k < n; ++k) {
            store(offset + k * step, value);
        }
    });
}

void MLMultiArray::copyTo(float* destination) const {
    // A contiguous half-precision array converts in one pass over the pool: a key-value cache is
    // a million values a step, and row by row its conversion would stay on one thread.
    if (dataType_ == MLMultiArrayDataType::float16 && isContiguous()) {
        compute::convertHalfToFloatInParallel(static_cast<const std::uint16_t*>(data_), destination,
                                              static_cast<std::size_t>(count()));
        return;
    }
    std::int64_t out = 0;
    forEachRow(shape_, strides_, [&](std::int64_t offset, std::int64_t n, std::int64_t step) {
        float* d = destination + out;
        out += n;
        switch (dataType_) {
            case MLMultiArrayDataType::float32: {
                const float* s = static_cast<const float*>(data_) + offset;
                if (step == 1) {
                    std::memcpy(d, s, static_cast<std::size_t>(n) * 4);
                } else {
                    for (std::int64_t k = 0; k < n; ++k) d[k] = s[k * step];
                }
                break;
            }
            case MLMultiArrayDataType::float16: {
                const std::uint16_t* s = static_cast<const std::uint16_t*>(data_) + offset;
                if (step == 1) {
                    compute::convertHalfToFloatInParallel(s, d, static_cast<std::size_t>(n));
                } else {
                    for (std::int64_t k = 0; k < n; ++k) d[k] = compute::halfToFloat(s[k * step]);
                }
                break;
            }
            default:
                for (std::int64_t k = 0; k < n; ++k) d[k] = static_cast<float>(load(offset + k * step));
        }
    });
}

void MLMultiArray::copyFrom(const float* source) {
    if (dataType_ == MLMultiArrayDataType::float16 && isContiguous()) {
        compute::convertFloatToHalfInParallel(source, static_cast<std::uint16_t*>(data_),
                                              static_cast<std::size_t>(count()));
        return;
    }
    std::int64_t in = 0;
    forEachRow(shape_, strides_, [&](std::int64_t offset, std::int64_t n, std::int64_t step) {
        const float* s = source + in;
        in += n;
        switch (dataType_) {
            case MLMultiArrayDataType::float32: {
                float* d = static_cast<float*>(data_) + offset;
                if (step == 1) {
                    std::memmove(d, s, static_cast<std::size_t>(n) * 4);
                } else {
                    for (std::int64_t k = 0; k < n; ++k) d[k * step] = s[k];
                }
                break;
            }
            case MLMultiArrayDataType::float16: {
                std::uint16_t* d = static_cast<std::uint16_t*>(data_) + offset;
                if (step == 1) {
                    compute::convertFloatToHalf(s, d, static_cast<std::size_t>(n));
                } else {
                    for (std::int64_t k = 0; k < n; ++k) d[k * step] = compute::floatToHalf(s[k]);
                }
                break;
            }
            default:
                for (std::int64_t k = 0; k < n; ++k) store(offset + k * step, s[k]);
        }
    });
}

void MLMultiArray::copyTo(std::int32_t* destination) const {
    std::int64_t out = 0;
    forEachRow(shape_, strides_, [&](std::int64_t offset, std::int64_t n, std::int64_t step) {
        for (std::int64_t k = 0; k < n; ++k) {
            const double v = load(offset + k * step);
            destination[out++] = std::isnan(v) ? 0 : static_cast<std::int32_t>(std::min(std::max(std::trunc(v), -2147483648.0), 2147483647.0));
        }
    });
}

void MLMultiArray::copyFrom(const std::int32_t* source) {
    std::int64_t in = 0;
    forEachRow(shape_, strides_, [&](std::int64_t offset, std::int64_t n, std::int64_t step) {
        for (std::int64_t k = 0; k < n; ++k) {
            store(offset + k * step, source[in++]);
        }
    });
}

}  // namespace coreml
