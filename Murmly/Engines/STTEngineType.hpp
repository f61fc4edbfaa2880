#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace murmly {

// The two speech engines, stored as their raw text ("parakeet", "whisper").
enum class STTEngineType { parakeet, whisper };

std::string_view rawValue(STTEngineType type);
// The case whose raw text equals `text` exactly, or nothing ("Whisper" names no case).
std::optional<STTEngineType> sttEngineTypeFromRawValue(std::string_view text);
// Every case in order: parakeet, whisper.
const std::array<STTEngineType, 2>& allSTTEngineTypes();

}  // namespace murmly
