#include "Platform/CoreML/Mil/DType.hpp"

#include <array>
#include <utility>

namespace coreml::mil {

namespace {
constexpr std::array<std::pair<const char*, DType>, 21> kNames{{
    {"bool", DType::boolean}, {"string", DType::string}, {"fp16", DType::fp16},   {"fp32", DType::fp32},
    {"fp64", DType::fp64},    {"bf16", DType::bf16},     {"int4", DType::int4},   {"int8", DType::int8},
    {"int16", DType::int16},  {"int32", DType::int32},   {"int64", DType::int64}, {"uint1", DType::uint1},
    {"uint2", DType::uint2},  {"uint3", DType::uint3},   {"uint4", DType::uint4}, {"uint6", DType::uint6},
    {"uint8", DType::uint8},  {"uint16", DType::uint16}, {"uint32", DType::uint32}, {"uint64", DType::uint64},
    {"bfloat16", DType::bf16},
}};
}  // namespace

std::optional<DType> dtypeFromName(std::string_view name) {
    for (const auto& [text, type] : kNames) {
        if (name == text) {
            return type;
        }
    }
    return std::nullopt;
}

const char* dtypeName(DType type) {
    for (const auto& [text, t] : kNames) {
        if (t == type) {
            return text;
        }
    }
    return "?";
}

bool isFloatType(DType type) {
    return type == DType::fp16 || type == DType::fp32 || type == DType::fp64 || type == DType::bf16;
}

int subByteBits(DType type) {
    switch (type) {
        case DType::uint1: return 1;
        case DType::uint2: return 2;
        case DType::uint3: return 3;
        case DType::int4:
        case DType::uint4: return 4;
        case DType::uint6: return 6;
        default: return 0;
    }
}

}  // namespace coreml::mil
