#include "Platform/CoreML/Mil/WeightFile.hpp"

#include "Platform/Compute/Half.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/RegularFile.hpp"

#include "Platform/Compute/ParallelRead.hpp"

#include <cerrno>
#include <cstring>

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
    std::uint8_t header[8];
    if (!opened.read(0, header, sizeof header)) {
        throw MLModelError(MLModelError::Code::damaged, "weight file " + opened.problem(), path);
    }
    const std::uint32_t version = load<std::uint32_t>(header + 4);
    if (version != 2) {
        throw MLModelError(MLModelError::Code::damaged,
                           "weight file " + path.string() + " has storage version " + std::to_string(version) +
                               ", expected 2",
                           path);
    }
    file->fd_ = opened.release();
    return file;
}

WeightFile::~WeightFile() {
    if (fd_ >= 0) ::close(fd_);
}

void WeightFile::fail(std::uint64_t offset, const std::string& message) const {
    throw MLModelError(MLModelError::Code::damaged,
                       "weight file " + path_.string() + ", blob at offset " + std::to_string(offset) + ": " + message,
                       path_);
}

void WeightFile::readBytes(std::uint64_t offset, std::uint64_t at, std::uint64_t bytes, void* data) const {
    if (const int error = compute::readInParallel(fd_, data, bytes, at); error > 0) {
        fail(offset, std::string("cannot be read (") + std::strerror(error) + ")");
    } else if (error < 0) {
        fail(offset, "the file ended before its " + std::to_string(size_) + " bytes (it changed while the model loaded)");
    }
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
    std::uint8_t record[64];
    readBytes(offset, offset, sizeof record, record);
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

std::shared_ptr<const void> WeightFile::storedData(std::uint64_t offset, DType dtype, const Shape& shape) const {
    return readBlob(offset, locate(offset, dtype, shape));
}

std::shared_ptr<const void> WeightFile::readBlob(std::uint64_t offset, const Blob& blob) const {
    // Whole 64-bit words, so that the data can be read as any of the stored types.
    auto data = std::shared_ptr<std::uint64_t[]>(new std::uint64_t[(blob.bytes + 7) / 8]);
    readBytes(offset, blob.dataOffset, blob.bytes, data.get());
    return std::shared_ptr<const void>(data, data.get());
}

Tensor WeightFile::read(std::uint64_t offset, DType dtype, const Shape& shape) const {
    const Blob blob = locate(offset, dtype, shape);
    const auto [dataOffset, bytes, count] = blob;
    const int bits = subByteBits(dtype);
    Tensor t;
    t.dtype = dtype;
    t.shape = shape;
    t.buffer = Buffer::allocate(count);
    if (dtype == DType::fp32 || dtype == DType::int32) {
        // Stored as the tensor holds them.
        readBytes(offset, dataOffset, bytes, dtype == DType::fp32 ? static_cast<void*>(t.f()) : static_cast<void*>(t.i()));
        return t;
    }
    const std::shared_ptr<const void> stored = readBlob(offset, blob);
    const auto* p = static_cast<const std::uint8_t*>(stored.get());
    switch (dtype) {
        case DType::fp16:
            compute::convertHalfToFloatInParallel(static_cast<const std::uint16_t*>(stored.get()), t.f(), static_cast<std::size_t>(count));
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
