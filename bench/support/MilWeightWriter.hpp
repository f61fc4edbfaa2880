#pragma once

#include "Platform/Compute/Half.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace benchsupport {

/// Streams blob records into weights/weight.bin without holding the weights in memory.
class MilWeightWriter {
public:
    explicit MilWeightWriter(const std::string& path) : out_(path, std::ios::binary) {
        std::vector<char> header(64, 0);
        out_.write(header.data(), 64);
        offset_ = 64;
    }

    /// Random fp16 values uniform in [-scale, scale]; returns the record offset.
    std::uint64_t addRandom(std::uint64_t count, float scale) {
        const std::uint64_t record = offset_;
        writeRecord(count);
        std::vector<float> floats(1 << 16);
        std::vector<std::uint16_t> halves(floats.size());
        std::uint64_t left = count;
        while (left > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, floats.size()));
            for (std::size_t k = 0; k < n; ++k) {
                state_ ^= state_ << 13;
                state_ ^= state_ >> 7;
                state_ ^= state_ << 17;
                floats[k] = scale * (static_cast<float>(state_ >> 40) / 8388608.0f - 1.0f);
            }
            compute::convertFloatToHalf(floats.data(), halves.data(), n);
            out_.write(reinterpret_cast<const char*>(halves.data()), static_cast<std::streamsize>(n * 2));
            left -= n;
        }
        finish(count * 2);
        return record;
    }

    /// Given fp16 values (for small exact tensors such as positional encodings).
    std::uint64_t addValues(const std::vector<float>& values) {
        const std::uint64_t record = offset_;
        writeRecord(values.size());
        std::vector<std::uint16_t> halves(values.size());
        compute::convertFloatToHalf(values.data(), halves.data(), values.size());
        out_.write(reinterpret_cast<const char*>(halves.data()), static_cast<std::streamsize>(halves.size() * 2));
        finish(values.size() * 2);
        return record;
    }

    void close() {
        out_.seekp(0);
        const std::uint32_t version = 2;
        out_.write(reinterpret_cast<const char*>(&count_), 4);
        out_.write(reinterpret_cast<const char*>(&version), 4);
        out_.close();
    }

private:
    void writeRecord(std::uint64_t count) {
        char record[64] = {};
        const std::uint32_t sentinel = 0xDEADBEEF, code = 1;
        const std::uint64_t bytes = count * 2, data = offset_ + 64, padding = 0;
        std::memcpy(record, &sentinel, 4);
        std::memcpy(record + 4, &code, 4);
        std::memcpy(record + 8, &bytes, 8);
        std::memcpy(record + 16, &data, 8);
        std::memcpy(record + 24, &padding, 8);
        out_.write(record, 64);
        offset_ += 64;
        ++count_;
    }
    void finish(std::uint64_t bytes) {
        offset_ += bytes;
        const std::uint64_t pad = (64 - offset_ % 64) % 64;
        std::vector<char> zeros(pad, 0);
        out_.write(zeros.data(), static_cast<std::streamsize>(pad));
        offset_ += pad;
    }

    std::ofstream out_;
    std::uint64_t offset_ = 0;
    std::uint32_t count_ = 0;
    std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

}  // namespace benchsupport
