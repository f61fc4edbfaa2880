#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace audio {

/// A failure of the audio platform: a file that cannot be opened, read or written, or a
/// buffer that does not fit the converter or file it is given to. The description names
/// the file where there is one.
class AudioError : public std::runtime_error {
public:
    enum class Code {
        fileOpenFailed,
        fileReadFailed,
        fileWriteFailed,
        formatMismatch,
        conversionFailed,
    };

    AudioError(Code code, std::string description, std::filesystem::path path = {});

    Code code() const { return code_; }
    const std::string& description() const { return description_; }
    /// The file concerned, or an empty path.
    const std::filesystem::path& path() const { return path_; }

private:
    Code code_;
    std::string description_;
    std::filesystem::path path_;
};

}  // namespace audio
