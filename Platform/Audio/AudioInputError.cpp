#include "Platform/Audio/AudioInputError.hpp"

namespace audio {
namespace {

std::string describe(AudioInputError::Code code, const std::string& detail) {
    switch (code) {
    case AudioInputError::Code::serverUnavailable:
        return "Cannot connect to the sound server: " + detail;
    case AudioInputError::Code::noInputDevice:
        return "No audio input device: " + detail;
    case AudioInputError::Code::streamFailed:
        return "The recording stream failed: " + detail;
    }
    return detail;
}

}  // namespace

AudioInputError::AudioInputError(Code code, std::string detail)
    : CaseError(code, describe(code, detail)), detail_(std::move(detail)) {}

}  // namespace audio
