#pragma once

#include <stdexcept>
#include <string>

namespace foundation {

/// A JSON text from outside the program that cannot be read: not JSON, larger or more deeply
/// nested than allowed, or not a file at all. The message names the source (usually the file)
/// and never repeats more than a short excerpt of the text.
class JsonReadingError : public std::runtime_error {
public:
    JsonReadingError(std::string source, std::string reason);

    const std::string& source() const noexcept { return source_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string source_;
    std::string reason_;
};

}  // namespace foundation
