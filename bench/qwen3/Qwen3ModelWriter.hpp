#pragma once

#include <cstdint>
#include <string>

namespace benchsupport {

/// Writes the Qwen3 recogniser's folder with random weights and the real shapes: the audio
/// encoder and the stateful decoder as compiled models (fp16 weights, as the bench writers
/// produce), the 151936 x 1024 half-float embedding table and a vocabulary. Returns the number
/// of model parameters written.
std::uint64_t writeQwen3ModelFolder(const std::string& folder);

}  // namespace benchsupport
