#pragma once

#include <stdexcept>
#include <string>

namespace audio {

/// A failure of microphone capture: no sound server to talk to, no input device on it, or a
/// recording stream that the server refused or lost.
class AudioInputError : public std::runtime_error {
public:
    enum class Code { serverUnavailable, noInputDevice, streamFailed };

    AudioInputError(Code code, std::string detail);

    Code code() const { return code_; }
    const std::string& detail() const { return detail_; }
    std::string description() const { return what(); }

private:
    Code code_;
    std::string detail_;
};

}  // namespace audio
