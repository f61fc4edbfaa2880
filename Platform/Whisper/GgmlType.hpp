#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace whisper {

/// Element types of ggml tensors that Whisper files use, with ggml's type codes.
enum class GgmlType : std::int32_t {
    F32 = 0,
    F16 = 1,
    Q4_0 = 2,
    Q4_1 = 3,
    Q5_0 = 6,
    Q5_1 = 7,
    Q8_0 = 8,
};

/// The type for a code read from a file; nothing for codes this runtime does not read.
std::optional<GgmlType> ggmlTypeFromCode(std::int32_t code);

/// The weight type of the large matrices for a file's ftype (after removing the version part).
std::optional<GgmlType> weightTypeForFileType(std::int32_t fileType);

std::string_view ggmlTypeName(GgmlType type);

/// Elements per block (1 for F32 and F16, 32 for the block-quantised types).
std::size_t blockSize(GgmlType type);

/// Bytes per block.
std::size_t blockBytes(GgmlType type);

/// Bytes of a row of `count` elements; `count` must be a multiple of blockSize(type).
std::size_t rowBytes(GgmlType type, std::size_t count);

/// Converts `count` elements (a multiple of the block size) starting at a block boundary to float.
void dequantizeRow(GgmlType type, const std::uint8_t* source, float* destination, std::size_t count);

/// Quantises `count` floats (a multiple of the block size) the way ggml's reference quantisers
/// do. Used to write model files in tests and benchmarks.
void quantizeRow(GgmlType type, const float* source, std::uint8_t* destination, std::size_t count);

}  // namespace whisper
