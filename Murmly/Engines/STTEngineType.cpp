#include "Murmly/Engines/STTEngineType.hpp"

namespace murmly {

std::string_view rawValue(STTEngineType type) {
    return type == STTEngineType::whisper ? "whisper" : "parakeet";
}

std::optional<STTEngineType> sttEngineTypeFromRawValue(std::string_view text) {
    for (const auto type : allSTTEngineTypes()) {
        if (rawValue(type) == text) return type;
    }
    return std::nullopt;
}

const std::array<STTEngineType, 2>& allSTTEngineTypes() {
    static constexpr std::array<STTEngineType, 2> types{STTEngineType::parakeet, STTEngineType::whisper};
    return types;
}

}  // namespace murmly
