#include "Platform/CoreML/Mil/WeightFile.hpp"

#include "Platform/Compute/Half.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/RegularFile.hpp"

#include <cerrno>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace coreml::mil {

namespace {

template <typename T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

constexpr std::uint32_t kSentinel = 0xDEADBEEFu;

int bytesPerElement(DType dtype) {
    switch (dtype) {
        case DType::fp16:
        case DType::bf16:
        case DType::int16:
        case DType::uint16: return 2;
        case DType::fp32:
        case DType::int32:
        case DType::uint32: return 4;
        case DType::int8:
        case DType::uint8: return 1;
        default: return 0;
    }
}

}  // namespace

int WeightFile::typeCode(DType dtype) {
    switch (dtype) {
        case DType::fp16: return 1;
        case DType::fp32: return 2;
        case DType::uint8: return 3;
        case DType::int8: return 4;
        case DType::bf16: return 5;
        case DType::int16: return 6;
        case DType::uint16: return 7;
        case DType::int4: return 8;
        case DType::uint1: return 9;
        case DType::uint2: return 10;
        case DType::uint4: return 11;
        case DType::uint3: return 12;
        case DType::uint6: return 13;
        case DType::int32: return 14;
        case DType::uint32: return 15;
        default: return -1;
    }
}

std::shared_ptr<WeightFile> WeightFile::open(const std::filesystem::path& path) {
    foundation::RegularFile opened(path);
    if (!opened.isOpen()) {
        throw MLModelError(opened.missing() ? MLModelError::Code::fileNotFound : MLModelError::Code::damaged, opened.problem(),
                           path);
    }
    auto file = std::shared_ptr<WeightFile>(new WeightFile());
    file->path_ = path;
    file->size_ = opened.size();
    if (file->size_ < 64) {
        throw MLModelError(MLModelError::Code::damaged,
                           "weight file " + path.string() + " is too short for its header (" +
                               std::to_string(file->size_) + " bytes)",
                           path);
    }
    void* map = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, opened.descriptor(), 0);
    if (map == MAP_FAILED) {
        throw MLModelError(MLModelError::Code::damaged, "cannot map weight file " + path.string(), path);
    }
    const std::uint64_t size = file->size_;
    file->keepAlive_ = std::shared_ptr<const void>(map, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
    file->data_ = static_cast<const std::uint8_t*>(map);
    const std::uint32_t version = load<std::uint32_t>(file->data_ + 4);
    if (version != 2) {
        throw MLModelError(MLModelError::Code::damaged,
                           "weight file " + path.string() + " has storage version " + std::to_string(version) +
                               ", expected 2",
                           path);
    }
    return file;
}

WeightFile::~WeightFile() = default;

void WeightFile::releasePages(std::uint64_t offset, std::uint64_t bytes) const {
    // The widened or converted copy is what the interpreter uses; let the kernel drop the mapped
    // pages of the source so a large model is not resident twice. They are read again if needed.
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t begin = (offset + page - 1) / page * page;
    const std::uint64_t end = (offset + bytes) / page * page;
    if (end > begin) {
        ::madvise(const_cast<std::uint8_t*>(data_) + begin, end - begin, MADV_DONTNEED);
    }
}

void WeightFile::fail(std::uint64_t offset, const std::string& message) const {
    throw MLModelError(MLModelError::Code::damaged,
                       "weight file " + path_.string() + ", blob at offset " + std::to_string(offset) + ": " + message,
                       path_);
}

WeightFile::Blob WeightFile::locate(std::uint64_t offset, DType dtype, const Shape& shape) const {
    const int code = typeCode(dtype);
    if (code < 0) {
        throw MLModelError(MLModelError::Code::unsupported,
                           std::string("blob data of type ") + dtypeName(dtype) + " is not supported", path_);
    }
    if (offset > size_ || size_ - offset < 64) {
        fail(offset, "the metadata record lies past the end of the file (" + std::to_string(size_) + " bytes)");
    }
    const std::uint8_t* record = data_ + offset;
    if (load<std::uint32_t>(record) != kSentinel) {
        fail(offset, "bad sentinel (not a blob record)");
    }
    const std::uint32_t storedCode = load<std::uint32_t>(record + 4);
    if (storedCode != static_cast<std::uint32_t>(code)) {
        fail(offset, "data type code " + std::to_string(storedCode) + " does not match the declared type " +
                         dtypeName(dtype));
    }
    const std::uint64_t bytes = load<std::uint64_t>(record + 8);
    const std::uint64_t dataOffset = load<std::uint64_t>(record + 16);
    const std::uint64_t paddingBits = load<std::uint64_t>(record + 24);
    if (dataOffset > size_ || bytes > size_ - dataOffset) {
        fail(offset, "data (" + std::to_string(bytes) + " bytes at " + std::to_string(dataOffset) +
                         ") runs past the end of the file (" + std::to_string(size_) + " bytes)");
    }
    std::int64_t count = 0;
    try {
        count = elementCount(shape);
    } catch (const std::exception& e) {
        fail(offset, e.what());
    }
    const int bits = subByteBits(dtype);
    std::uint64_t stored = 0;
    if (bits > 0) {
        if (paddingBits >= 8 || bytes > (std::uint64_t{1} << 60) || 8 * bytes < paddingBits ||
            (8 * bytes - paddingBits) % static_cast<std::uint64_t>(bits) != 0) {
            fail(offset, "inconsistent sub-byte size " + std::to_string(bytes) + " bytes with " +
                             std::to_string(paddingBits) + " padding bits");
        }
        stored = (8 * bytes - paddingBits) / static_cast<std::uint64_t>(bits);
    } else {
        const int width = bytesPerElement(dtype);
        if (bytes % static_cast<std::uint64_t>(width) != 0) {
            fail(offset, "size " + std::to_string(bytes) + " is not a multiple of the element size");
        }
        stored = bytes / static_cast<std::uint64_t>(width);
    }
    if (stored != static_cast<std::uint64_t>(count)) {
        fail(offset, "holds " + std::to_string(stored) + " elements but the declared shape " + shapeText(shape) +
                         " needs " + std::to_string(count));
    }
    return Blob{dataOffset, bytes, count};
}

void WeightFile::check(std::uint64_t offset, DType dtype, const Shape& shape) const { locate(offset, dtype, shape); }

const void* WeightFile::storedData(std::uint64_t offset, DType dtype, const Shape& shape) const {
    return data_ + locate(offset, dtype, shape).dataOffset;
}

void WeightFile::releaseStoredData(std::uint64_t offset, DType dtype, const Shape& shape) const {
    const Blob blob = locate(offset, dtype, shape);
    releasePages(blob.dataOffset, blob.bytes);
}

Tensor WeightFile::read(std::uint64_t offset, DType dtype, const Shape& shape) const {
    const auto [dataOffset, bytes, count] = locate(offset, dtype, shape);
    const int bits = subByteBits(dtype);
    const std::uint8_t* p = data_ + dataOffset;
    Tensor t;
    t.dtype = dtype;
    t.shape = shape;
    if (dtype == DType::fp32 && dataOffset % 4 == 0) {
        t.buffer = Buffer::view(const_cast<std::uint8_t*>(p), count, keepAlive_);
        return t;
    }
    t.buffer = Buffer::allocate(count);
    switch (dtype) {
        case DType::fp32: std::memcpy(t.f(), p, static_cast<std::size_t>(count) * 4); break;
        case DType::fp16:
            if (dataOffset % 2 == 0) {
                compute::convertHalfToFloatInParallel(reinterpret_cast<const std::uint16_t*>(p), t.f(), static_cast<std::size_t>(count));
                releasePages(dataOffset, bytes);
            } else {
                for (std::int64_t k = 0; k < count; ++k) {
                    t.f()[k] = compute::halfToFloat(load<std::uint16_t>(p + 2 * k));
                }
            }
            break;
        case DType::bf16:
            for (std::int64_t k = 0; k < count; ++k) {
                const std::uint32_t w = static_cast<std::uint32_t>(load<std::uint16_t>(p + 2 * k)) << 16;
                std::memcpy(t.f() + k, &w, 4);
            }
            break;
        case DType::int8:
            for (std::int64_t k = 0; k < count; ++k) t.i()[k] = static_cast<std::int8_t>(p[k]);
            break;
        case DType::uint8:
            for (std::int64_t k = 0; k < count; ++k) t.i()[k] = p[k];
            break;
        case DType::int16:
            for (std::int64_t k = 0; k < count; ++k) t.i()[k] = load<std::int16_t>(p + 2 * k);
            break;
        case DType::uint16:
            for (std::int64_t k = 0; k < count; ++k) t.i()[k] = load<std::uint16_t>(p + 2 * k);
            break;
        case DType::int32:
            std::memcpy(t.i(), p, static_cast<std::size_t>(count) * 4);
            break;
        case DType::uint32:
            for (std::int64_t k = 0; k < count; ++k) {
                const std::uint32_t v = load<std::uint32_t>(p + 4 * k);
                t.i()[k] = v > 0x7fffffffu ? 0x7fffffff : static_cast<std::int32_t>(v);
            }
            break;
        default: {
            // Sub-byte types: a continuous bit stream, element k in bits [k*b, k*b + b), LSB first.
            const std::uint64_t mask = (1u << bits) - 1;
            for (std::int64_t k = 0; k < count; ++k) {
                const std::uint64_t bit = static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(bits);
                const std::uint64_t byte = bit / 8;
                std::uint32_t window = p[byte];
                if (byte + 1 < bytes) {
                    window |= static_cast<std::uint32_t>(p[byte + 1]) << 8;
                }
                std::int32_t v = static_cast<std::int32_t>((window >> (bit % 8)) & mask);
                if (dtype == DType::int4 && v >= 8) {
                    v -= 16;
                }
                t.i()[k] = v;
            }
            break;
        }
    }
    return t;
}

}  // namespace coreml::mil
