#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace coreml::mil {

/// Element types of the ML-program text format.
enum class DType : std::uint8_t {
    boolean,
    string,
    fp16,
    fp32,
    fp64,
    bf16,
    int4,
    int8,
    int16,
    int32,
    int64,
    uint1,
    uint2,
    uint3,
    uint4,
    uint6,
    uint8,
    uint16,
    uint32,
    uint64,
};

/// The type with this text spelling ("fp16", "int32", "bool"...), or nothing.
std::optional<DType> dtypeFromName(std::string_view name);
const char* dtypeName(DType type);

bool isFloatType(DType type);
/// Bit width of sub-byte types (1, 2, 3, 4, 6), else 0.
int subByteBits(DType type);

/// Runtime tensors keep floating types as fp32 and every integer or boolean type as int32.
inline bool storedAsFloat(DType type) { return isFloatType(type); }

}  // namespace coreml::mil
