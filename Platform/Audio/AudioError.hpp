#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace audio {

enum class AudioErrorCode {
    fileOpenFailed,
    fileReadFailed,
    fileWriteFailed,
    formatMismatch,
    conversionFailed,
};

/// A failure of the audio platform: a file that cannot be opened, read or written, or a
/// buffer that does not fit the converter or file it is given to. The description names
/// the file where there is one.
class AudioError : public foundation::CaseError<AudioErrorCode> {
public:
    using Code = AudioErrorCode;

    AudioError(Code code, std::string description, std::filesystem::path path = {});

    Code code() const { return errorCase(); }
    /// The file concerned, or an empty path.
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace audio
