#include "Platform/CoreML/Mil/Tensor.hpp"

#include "Platform/CoreML/Mil/MemoryBudget.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

namespace coreml::mil {

std::int64_t elementCount(const Shape& shape) {
    std::int64_t n = 1;
    for (std::int64_t d : shape) {
        if (d < 0) {
            throw std::invalid_argument("negative extent in shape " + shapeText(shape));
        }
        if (d != 0 && n > std::numeric_limits<std::int64_t>::max() / d) {
            throw std::overflow_error("shape " + shapeText(shape) + " is too large");
        }
        n *= d;
    }
    return n;
}

std::int64_t checkedProduct(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) {
        throw std::overflow_error("size " + std::to_string(a) + " x " + std::to_string(b) + " is too large");
    }
    return r;
}

std::int64_t checkedSum(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) {
        throw std::overflow_error("size " + std::to_string(a) + " + " + std::to_string(b) + " is too large");
    }
    return r;
}

std::string shapeText(const Shape& shape) {
    // A damaged file may declare millions of axes; errors show the first few.
    constexpr std::size_t shown = 16;
    std::string s = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (k) {
            s += ", ";
        }
        if (k == shown && shape.size() > shown + 1) {
            return s + "... " + std::to_string(shape.size() - shown) + " more axes]";
        }
        s += shape[k] < 0 ? std::string("?") : std::to_string(shape[k]);
    }
    return s + "]";
}

namespace {

// Large buffers come from their own mappings backed by huge pages: faulting in fresh memory
// page by page dominates loading and running big models otherwise. Freed ranges are kept for
// reuse (up to a bound), since every prediction allocates the same activation sizes again.
// A request takes the smallest kept range that holds it and leaves the rest kept, and freed
// neighbours join again: the large early activations of an encoder (a subsampling front end's
// first feature maps) then serve the smaller later ones, so a prediction keeps about what it
// holds at once rather than every size it ever used.
constexpr std::size_t kLargeBuffer = std::size_t{128} << 10;
constexpr std::size_t kGranule = std::size_t{64} << 10;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kRecycleLimit = std::size_t{768} << 20;

struct Recycler {
    std::mutex mutex;
    std::map<char*, std::size_t> byAddress;
    std::multimap<std::size_t, char*> bySize;
    std::size_t held = 0;

    void insert(char* p, std::size_t bytes) {
        byAddress.emplace(p, bytes);
        bySize.emplace(bytes, p);
        held += bytes;
    }
    void erase(std::map<char*, std::size_t>::iterator at) {
        auto [first, last] = bySize.equal_range(at->second);
        for (auto it = first; it != last; ++it) {
            if (it->second == at->first) {
                bySize.erase(it);
                break;
            }
        }
        held -= at->second;
        byAddress.erase(at);
    }
};

Recycler& recycler() {
    static Recycler* instance = new Recycler();  // outlives static destructors of users
    return *instance;
}

// Maps (or takes from the kept ranges) exactly `bytes`, a multiple of the granule.
void* mapLarge(std::size_t bytes) {
    {
        Recycler& r = recycler();
        std::lock_guard lock(r.mutex);
        if (auto fit = r.bySize.lower_bound(bytes); fit != r.bySize.end()) {
            char* p = fit->second;
            const std::size_t size = fit->first;
            r.erase(r.byAddress.find(p));
            if (size > bytes) {
                r.insert(p + bytes, size - bytes);
            }
            return p;
        }
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        throw std::bad_alloc();
    }
    if (bytes >= kHugePage) {
        ::madvise(p, bytes, MADV_HUGEPAGE);
    }
    return p;
}

void unmapLarge(void* memory, std::size_t bytes) {
    Recycler& r = recycler();
    {
        std::lock_guard lock(r.mutex);
        if (r.held + bytes <= kRecycleLimit) {
            // Adjacent kept ranges (pieces of one mapping, or neighbouring mappings) join.
            char* p = static_cast<char*>(memory);
            auto next = r.byAddress.lower_bound(p);
            if (next != r.byAddress.begin()) {
                auto before = std::prev(next);
                if (before->first + before->second == p) {
                    p = before->first;
                    bytes += before->second;
                    r.erase(before);
                }
            }
            if (next != r.byAddress.end() && p + bytes == next->first) {
                bytes += next->second;
                r.erase(next);
            }
            r.insert(p, bytes);
            return;
        }
    }
    ::munmap(memory, bytes);
}

}  // namespace

std::shared_ptr<Buffer> Buffer::allocate(std::int64_t count) {
    MemoryBudget::checkElements(count, "a tensor of " + std::to_string(count) + " elements");
    std::size_t bytes = static_cast<std::size_t>(count) * 4;
    bytes = (bytes + 63) / 64 * 64;
    if (bytes == 0) {
        bytes = 64;
    }
    auto b = std::shared_ptr<Buffer>(new Buffer());
    if (bytes >= kLargeBuffer) {
        const std::size_t granule = bytes >= kHugePage ? kHugePage : kGranule;
        bytes = (bytes + granule - 1) / granule * granule;
        b->data_ = mapLarge(bytes);
        b->mapped_ = bytes;
    } else {
        b->data_ = std::aligned_alloc(64, bytes);
        if (!b->data_) {
            throw std::bad_alloc();
        }
    }
    b->count_ = count;
    b->owned_ = true;
    return b;
}

std::shared_ptr<Buffer> Buffer::zeros(std::int64_t count) {
    auto b = allocate(count);
    std::memset(b->data_, 0, static_cast<std::size_t>(count) * 4);
    return b;
}

std::shared_ptr<Buffer> Buffer::view(void* data, std::int64_t count, std::shared_ptr<const void> owner) {
    auto b = std::shared_ptr<Buffer>(new Buffer());
    b->data_ = data;
    b->count_ = count;
    b->owner_ = std::move(owner);
    return b;
}

std::shared_ptr<Buffer> Buffer::lentView(void* data, std::int64_t count, std::shared_ptr<const void> owner) {
    auto b = view(data, count, std::move(owner));
    b->lent_ = true;
    return b;
}

Buffer::~Buffer() {
    if (owned_ && mapped_) {
        unmapLarge(data_, mapped_);
    } else if (owned_) {
        std::free(data_);
    }
}

Tensor Tensor::make(DType dtype, Shape shape) {
    Tensor t;
    t.dtype = dtype;
    t.buffer = Buffer::allocate(elementCount(shape));
    t.shape = std::move(shape);
    return t;
}

Tensor Tensor::zeros(DType dtype, Shape shape) {
    Tensor t;
    t.dtype = dtype;
    t.buffer = Buffer::zeros(elementCount(shape));
    t.shape = std::move(shape);
    return t;
}

Tensor Tensor::scalarFloat(float value, DType dtype) {
    Tensor t = make(dtype, {});
    t.f()[0] = value;
    return t;
}

Tensor Tensor::scalarInt(std::int32_t value, DType dtype) {
    Tensor t = make(dtype, {});
    t.i()[0] = value;
    return t;
}

Tensor Tensor::ints(const std::vector<std::int64_t>& values, DType dtype) {
    Tensor t = make(dtype, {static_cast<std::int64_t>(values.size())});
    for (std::size_t k = 0; k < values.size(); ++k) {
        t.i()[k] = static_cast<std::int32_t>(values[k]);
    }
    return t;
}

Tensor Tensor::string(std::string value) {
    Tensor t;
    t.dtype = DType::string;
    t.text = std::move(value);
    return t;
}

std::int64_t Tensor::count() const { return isString() ? 1 : elementCount(shape); }

std::int64_t Tensor::dim(std::int64_t axis) const { return shape[static_cast<std::size_t>(normaliseAxis(axis, rank()))]; }

double Tensor::at(std::int64_t index) const {
    if (isString()) {
        throw std::invalid_argument("a string value is not a number");
    }
    return isFloat() ? static_cast<double>(f()[index]) : static_cast<double>(i()[index]);
}

std::vector<std::int64_t> Tensor::toInts() const {
    std::vector<std::int64_t> v(static_cast<std::size_t>(count()));
    for (std::size_t k = 0; k < v.size(); ++k) {
        v[k] = isFloat() ? static_cast<std::int64_t>(f()[k]) : i()[k];
    }
    return v;
}

std::vector<float> Tensor::toFloats() const {
    std::vector<float> v(static_cast<std::size_t>(count()));
    for (std::size_t k = 0; k < v.size(); ++k) {
        v[k] = static_cast<float>(at(static_cast<std::int64_t>(k)));
    }
    return v;
}

Tensor Tensor::clone() const {
    if (isString()) {
        return *this;
    }
    Tensor t = make(dtype, shape);
    std::memcpy(t.buffer->data(), buffer->data(), static_cast<std::size_t>(count()) * 4);
    return t;
}

Tensor Tensor::reshaped(Shape newShape) const {
    if (elementCount(newShape) != count()) {
        throw std::invalid_argument("cannot view " + shapeText(shape) + " as " + shapeText(newShape));
    }
    Tensor t = *this;
    t.shape = std::move(newShape);
    return t;
}

namespace {
std::int32_t saturatingInt(double v) {
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= 2147483647.0) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (v <= -2147483648.0) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(v);  // truncation toward zero
}

std::int32_t wrapInteger(std::int32_t v, DType to) {
    switch (to) {
        case DType::boolean: return v != 0 ? 1 : 0;
        case DType::int8: return static_cast<std::int8_t>(v);
        case DType::uint8: return static_cast<std::uint8_t>(v);
        case DType::int16: return static_cast<std::int16_t>(v);
        case DType::uint16: return static_cast<std::uint16_t>(v);
        default: return v;
    }
}
}  // namespace

Tensor Tensor::castTo(DType target) const {
    if (isString() || target == DType::string) {
        throw std::invalid_argument("cannot cast to or from string");
    }
    Tensor t = make(target, shape);
    const std::int64_t n = count();
    const bool toFloat = storedAsFloat(target);
    if (isFloat() && toFloat) {
        std::memcpy(t.f(), f(), static_cast<std::size_t>(n) * 4);
    } else if (isFloat()) {
        for (std::int64_t k = 0; k < n; ++k) {
            const float v = f()[k];
            t.i()[k] = target == DType::boolean ? (v != 0.0f ? 1 : 0) : wrapInteger(saturatingInt(v), target);
        }
    } else if (toFloat) {
        for (std::int64_t k = 0; k < n; ++k) {
            t.f()[k] = static_cast<float>(i()[k]);
        }
    } else {
        for (std::int64_t k = 0; k < n; ++k) {
            t.i()[k] = wrapInteger(i()[k], target);
        }
    }
    return t;
}

std::int64_t normaliseAxis(std::int64_t axis, std::int64_t rank) {
    const std::int64_t a = axis < 0 ? axis + rank : axis;
    if (a < 0 || a >= rank) {
        throw std::out_of_range("axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank));
    }
    return a;
}

}  // namespace coreml::mil
