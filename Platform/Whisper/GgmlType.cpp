#include "Platform/Whisper/GgmlType.hpp"

#include "Platform/Compute/Half.hpp"
#include "Platform/Whisper/Kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace whisper {

namespace {

std::uint16_t readHalf(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void writeHalf(std::uint8_t* p, float value) {
    const std::uint16_t h = compute::floatToHalf(value);
    p[0] = static_cast<std::uint8_t>(h & 0xff);
    p[1] = static_cast<std::uint8_t>(h >> 8);
}

std::uint32_t readU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void writeU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// Nibble q of element j of a 32-element block: low nibbles hold elements 0..15, high nibbles 16..31.
int nibble(const std::uint8_t* qs, int j) {
    return j < 16 ? (qs[j] & 0x0f) : (qs[j - 16] >> 4);
}

void minMax(const float* x, float& lo, float& hi) {
    lo = x[0];
    hi = x[0];
    for (int j = 1; j < 32; ++j) {
        lo = std::min(lo, x[j]);
        hi = std::max(hi, x[j]);
    }
}

// The value of largest magnitude, sign kept (the symmetric quantisers map it to the extreme code).
float signedAbsMax(const float* x) {
    float amax = 0.0f;
    float max = 0.0f;
    for (int j = 0; j < 32; ++j) {
        if (std::fabs(x[j]) > amax) {
            amax = std::fabs(x[j]);
            max = x[j];
        }
    }
    return max;
}

}  // namespace

std::optional<GgmlType> ggmlTypeFromCode(std::int32_t code) {
    switch (code) {
        case 0: return GgmlType::F32;
        case 1: return GgmlType::F16;
        case 2: return GgmlType::Q4_0;
        case 3: return GgmlType::Q4_1;
        case 6: return GgmlType::Q5_0;
        case 7: return GgmlType::Q5_1;
        case 8: return GgmlType::Q8_0;
        default: return std::nullopt;
    }
}

std::optional<GgmlType> weightTypeForFileType(std::int32_t fileType) {
    switch (fileType) {
        case 0: return GgmlType::F32;
        case 1: return GgmlType::F16;
        case 2: return GgmlType::Q4_0;
        case 3: return GgmlType::Q4_1;
        case 7: return GgmlType::Q8_0;
        case 8: return GgmlType::Q5_0;
        case 9: return GgmlType::Q5_1;
        default: return std::nullopt;
    }
}

std::string_view ggmlTypeName(GgmlType type) {
    switch (type) {
        case GgmlType::F32: return "f32";
        case GgmlType::F16: return "f16";
        case GgmlType::Q4_0: return "q4_0";
        case GgmlType::Q4_1: return "q4_1";
        case GgmlType::Q5_0: return "q5_0";
        case GgmlType::Q5_1: return "q5_1";
        case GgmlType::Q8_0: return "q8_0";
    }
    return "?";
}

std::size_t blockSize(GgmlType type) {
    return (type == GgmlType::F32 || type == GgmlType::F16) ? 1 : 32;
}

std::size_t blockBytes(GgmlType type) {
    switch (type) {
        case GgmlType::F32: return 4;
        case GgmlType::F16: return 2;
        case GgmlType::Q4_0: return 18;
        case GgmlType::Q4_1: return 20;
        case GgmlType::Q5_0: return 22;
        case GgmlType::Q5_1: return 24;
        case GgmlType::Q8_0: return 34;
    }
    return 0;
}

std::size_t rowBytes(GgmlType type, std::size_t count) {
    return count / blockSize(type) * blockBytes(type);
}

void dequantizeRow(GgmlType type, const std::uint8_t* source, float* destination, std::size_t count) {
    switch (type) {
        case GgmlType::F32:
            std::memcpy(destination, source, count * sizeof(float));
            return;
        case GgmlType::F16:
            kernels::halfToFloat(source, destination, count);
            return;
        case GgmlType::Q8_0:
            kernels::dequantizeQ8_0(source, destination, count);
            return;
        case GgmlType::Q5_0:
            kernels::dequantizeQ5_0(source, destination, count);
            return;
        default:
            break;
    }
    const std::size_t bytes = blockBytes(type);
    for (std::size_t b = 0; b < count / 32; ++b) {
        const std::uint8_t* block = source + b * bytes;
        float* out = destination + b * 32;
        const float d = compute::halfToFloat(readHalf(block));
        switch (type) {
            case GgmlType::Q4_0:
                for (int j = 0; j < 32; ++j) {
                    out[j] = d * static_cast<float>(nibble(block + 2, j) - 8);
                }
                break;
            case GgmlType::Q4_1: {
                const float m = compute::halfToFloat(readHalf(block + 2));
                for (int j = 0; j < 32; ++j) {
                    out[j] = d * static_cast<float>(nibble(block + 4, j)) + m;
                }
                break;
            }
            case GgmlType::Q5_1: {
                const float m = compute::halfToFloat(readHalf(block + 2));
                const std::uint32_t high = readU32(block + 4);
                for (int j = 0; j < 32; ++j) {
                    const int q = nibble(block + 8, j) | static_cast<int>(((high >> j) & 1u) << 4);
                    out[j] = d * static_cast<float>(q) + m;
                }
                break;
            }
            default:
                break;
        }
    }
}

void quantizeRow(GgmlType type, const float* source, std::uint8_t* destination, std::size_t count) {
    if (type == GgmlType::F32) {
        std::memcpy(destination, source, count * sizeof(float));
        return;
    }
    if (type == GgmlType::F16) {
        for (std::size_t i = 0; i < count; ++i) {
            writeHalf(destination + 2 * i, source[i]);
        }
        return;
    }
    const std::size_t bytes = blockBytes(type);
    for (std::size_t b = 0; b < count / 32; ++b) {
        const float* x = source + b * 32;
        std::uint8_t* block = destination + b * bytes;
        std::memset(block, 0, bytes);
        int q[32];
        switch (type) {
            case GgmlType::Q8_0: {
                float amax = 0.0f;
                for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(x[j]));
                const float d = amax / 127.0f;
                const float id = d != 0.0f ? 1.0f / d : 0.0f;
                writeHalf(block, d);
                for (int j = 0; j < 32; ++j) {
                    block[2 + j] = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::lround(x[j] * id)));
                }
                continue;
            }
            case GgmlType::Q4_0:
            case GgmlType::Q5_0: {
                const bool five = type == GgmlType::Q5_0;
                const float max = signedAbsMax(x);
                const float d = max / (five ? -16.0f : -8.0f);
                const float id = d != 0.0f ? 1.0f / d : 0.0f;
                writeHalf(block, d);
                for (int j = 0; j < 32; ++j) {
                    q[j] = std::min(five ? 31 : 15, static_cast<int>(x[j] * id + (five ? 16.5f : 8.5f)));
                    q[j] = std::max(q[j], 0);
                }
                break;
            }
            case GgmlType::Q4_1:
            case GgmlType::Q5_1: {
                const bool five = type == GgmlType::Q5_1;
                float lo = 0.0f;
                float hi = 0.0f;
                minMax(x, lo, hi);
                const float d = (hi - lo) / (five ? 31.0f : 15.0f);
                const float id = d != 0.0f ? 1.0f / d : 0.0f;
                writeHalf(block, d);
                writeHalf(block + 2, lo);
                for (int j = 0; j < 32; ++j) {
                    q[j] = std::clamp(static_cast<int>((x[j] - lo) * id + 0.5f), 0, five ? 31 : 15);
                }
                break;
            }
            default:
                break;
        }
        const bool hasHigh = type == GgmlType::Q5_0 || type == GgmlType::Q5_1;
        const std::size_t qsOffset = type == GgmlType::Q4_0 ? 2 : type == GgmlType::Q4_1 ? 4 : type == GgmlType::Q5_0 ? 6 : 8;
        std::uint32_t high = 0;
        for (int j = 0; j < 16; ++j) {
            block[qsOffset + j] = static_cast<std::uint8_t>((q[j] & 0x0f) | ((q[j + 16] & 0x0f) << 4));
            high |= static_cast<std::uint32_t>((q[j] >> 4) & 1) << j;
            high |= static_cast<std::uint32_t>((q[j + 16] >> 4) & 1) << (j + 16);
        }
        if (hasHigh) {
            writeU32(block + qsOffset - 4, high);
        }
    }
}

}  // namespace whisper
