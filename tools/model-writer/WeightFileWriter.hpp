#pragma once

#include "Platform/Compute/Half.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace modelwriter {

/// Writes blob storage (weights/weight.bin, version 2) as the Core ML compiler does: a 64-byte
/// header with the blob count, then per blob a 64-byte record (sentinel, data type, size, data
/// offset, padding bits) followed by its data, each padded to 64 bytes.
///
/// Kept in memory (bytes()) for small files, or streamed to a file for full-size models, so the
/// weights of a benchmark model never sit in memory.
class WeightFileWriter {
public:
    /// Data type codes of the records.
    static constexpr std::uint32_t kFloat16 = 1;
    static constexpr std::uint32_t kFloat32 = 2;

    WeightFileWriter() : memory_(std::make_unique<std::stringstream>()), out_(memory_.get()) { writeHeader(); }
    explicit WeightFileWriter(const std::filesystem::path& file)
        : file_(std::make_unique<std::ofstream>(file, std::ios::binary)), out_(file_.get()) {
        writeHeader();
    }

    /// Appends a blob; returns the offset of its record (what a program's BLOBFILE names).
    std::uint64_t add(std::uint32_t typeCode, const std::vector<std::uint8_t>& data, std::uint64_t paddingBits = 0) {
        const std::uint64_t record = begin(typeCode, data.size(), paddingBits);
        write(data.data(), data.size());
        end();
        return record;
    }
    std::uint64_t addFloats(const std::vector<float>& values) {
        const std::uint64_t record = begin(kFloat32, values.size() * 4, 0);
        write(values.data(), values.size() * 4);
        end();
        return record;
    }
    /// Given values stored as IEEE half floats (small exact tensors such as positional encodings).
    std::uint64_t addHalves(const std::vector<float>& values) {
        std::vector<std::uint16_t> halves(values.size());
        compute::convertFloatToHalf(values.data(), halves.data(), values.size());
        const std::uint64_t record = begin(kFloat16, halves.size() * 2, 0);
        write(halves.data(), halves.size() * 2);
        end();
        return record;
    }
    /// `count` random half floats uniform in [-scale, scale], from a fixed seed, written in pieces.
    std::uint64_t addRandomHalves(std::uint64_t count, float scale) {
        const std::uint64_t record = begin(kFloat16, count * 2, 0);
        std::vector<float> floats(1 << 16);
        std::vector<std::uint16_t> halves(floats.size());
        for (std::uint64_t left = count; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, floats.size()));
            for (std::size_t k = 0; k < n; ++k) {
                random_ ^= random_ << 13;
                random_ ^= random_ >> 7;
                random_ ^= random_ << 17;
                floats[k] = scale * (static_cast<float>(random_ >> 40) / 8388608.0f - 1.0f);
            }
            compute::convertFloatToHalf(floats.data(), halves.data(), n);
            write(halves.data(), n * 2);
            left -= n;
        }
        end();
        return record;
    }

    /// The whole file so far (in-memory writer).
    std::vector<std::uint8_t> bytes() const {
        const std::string text = memory_ ? memory_->str() : std::string();
        std::vector<std::uint8_t> out(text.begin(), text.end());
        if (out.size() >= 8) {
            std::memcpy(out.data(), &count_, 4);
        }
        return out;
    }

    /// Puts the blob count into the header and closes the file (streaming writer).
    void close() {
        if (!file_) {
            return;
        }
        file_->seekp(0);
        file_->write(reinterpret_cast<const char*>(&count_), 4);
        file_->close();
    }

private:
    void writeHeader() {
        char header[64] = {};
        const std::uint32_t version = 2;
        std::memcpy(header + 4, &version, 4);
        out_->write(header, 64);
        offset_ = 64;
    }
    std::uint64_t begin(std::uint32_t typeCode, std::uint64_t size, std::uint64_t paddingBits) {
        const std::uint64_t record = offset_;
        char bytes[64] = {};
        const std::uint32_t sentinel = 0xDEADBEEF;
        const std::uint64_t data = offset_ + 64;
        std::memcpy(bytes, &sentinel, 4);
        std::memcpy(bytes + 4, &typeCode, 4);
        std::memcpy(bytes + 8, &size, 8);
        std::memcpy(bytes + 16, &data, 8);
        std::memcpy(bytes + 24, &paddingBits, 8);
        out_->write(bytes, 64);
        offset_ += 64;
        ++count_;
        return record;
    }
    void write(const void* data, std::uint64_t size) {
        out_->write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        offset_ += size;
    }
    void end() {
        const std::uint64_t pad = (64 - offset_ % 64) % 64;
        const char zeros[64] = {};
        write(zeros, pad);
    }

    std::unique_ptr<std::stringstream> memory_;
    std::unique_ptr<std::ofstream> file_;
    std::ostream* out_;
    std::uint64_t offset_ = 0;
    std::uint32_t count_ = 0;
    std::uint64_t random_ = 0x9E3779B97F4A7C15ULL;
};

}  // namespace modelwriter
