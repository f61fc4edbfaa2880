#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace languagemodel {

/// One tensor of a safetensors file: its element type, shape and bytes (inside the file's
/// mapping, valid while the file is open).
struct SafeTensor {
    enum class DType { F64, F32, F16, BF16, I64, I32, I16, I8, U64, U32, U16, U8, BOOL };

    std::string name;
    DType dtype = DType::F32;
    std::vector<std::int64_t> shape;
    const std::uint8_t* data = nullptr;
    std::size_t byteCount = 0;

    std::int64_t elementCount() const;
    static std::size_t elementSize(DType dtype);
    static const char* dtypeName(DType dtype);
};

}  // namespace languagemodel
