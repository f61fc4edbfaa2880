#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <stdexcept>
#include <string>

namespace audio {

enum class AudioInputErrorCode { serverUnavailable, noInputDevice, streamFailed };

/// A failure of microphone capture: no sound server to talk to, no input device on it, or a
/// recording stream that the server refused or lost.
class AudioInputError : public foundation::CaseError<AudioInputErrorCode> {
public:
    using Code = AudioInputErrorCode;

    AudioInputError(Code code, std::string detail);

    Code code() const { return errorCase(); }
    const std::string& detail() const { return detail_; }

private:
    std::string detail_;
};

}  // namespace audio
