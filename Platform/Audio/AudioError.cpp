#include "Platform/Audio/AudioError.hpp"

#include <utility>

namespace audio {

AudioError::AudioError(Code code, std::string description, std::filesystem::path path)
    : std::runtime_error(description), code_(code), description_(std::move(description)), path_(std::move(path)) {}

}  // namespace audio
