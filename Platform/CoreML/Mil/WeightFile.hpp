#pragma once

#include "Platform/CoreML/Mil/Tensor.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace coreml::mil {

/// One blob-storage file (weights/weight.bin), read with pread rather than mapped: a file cut
/// short or rewritten while a model loads (a model copied over by hand, a sync tool writing in
/// place) then fails that load with an error instead of ending the process with SIGBUS. Every
/// blob read is checked against the file: record inside the file, sentinel, data type code, data
/// inside the file, and the element count against the declared shape. Failures throw
/// MLModelError `damaged` naming the file and the offset.
class WeightFile {
public:
    static std::shared_ptr<WeightFile> open(const std::filesystem::path& path);
    ~WeightFile();
    WeightFile(const WeightFile&) = delete;
    WeightFile& operator=(const WeightFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    /// The open file every blob is read from (this object closes it).
    int descriptor() const { return fd_; }

    /// The blob whose metadata record starts at `offset`, declared as `dtype` with `shape`,
    /// decoded into a runtime tensor (fp16 widened to fp32, integers and sub-byte types unpacked
    /// to int32).
    Tensor read(std::uint64_t offset, DType dtype, const Shape& shape) const;

    /// The checks of read() alone, without reading the data.
    void check(std::uint64_t offset, DType dtype, const Shape& shape) const;

    /// The checked blob's data as stored (for weights converted once into another form without
    /// a float copy), read into memory the result owns.
    std::shared_ptr<const void> storedData(std::uint64_t offset, DType dtype, const Shape& shape) const;

    /// Blob data type codes of the file format.
    static int typeCode(DType dtype);

private:
    WeightFile() = default;
    struct Blob {
        std::uint64_t dataOffset;
        std::uint64_t bytes;
        std::int64_t count;
    };
    Blob locate(std::uint64_t offset, DType dtype, const Shape& shape) const;
    [[noreturn]] void fail(std::uint64_t offset, const std::string& message) const;
    /// `bytes` of the file at `at` into `data`; fails the blob at `offset` where the file ends
    /// first or cannot be read.
    void readBytes(std::uint64_t offset, std::uint64_t at, std::uint64_t bytes, void* data) const;
    std::shared_ptr<const void> readBlob(std::uint64_t offset, const Blob& blob) const;

    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace coreml::mil
