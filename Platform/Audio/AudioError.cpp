#include "Platform/Audio/AudioError.hpp"

#include <utility>

namespace audio {

AudioError::AudioError(Code code, std::string description, std::filesystem::path path)
    : CaseError(code, description), path_(std::move(path)) {}

}  // namespace audio
