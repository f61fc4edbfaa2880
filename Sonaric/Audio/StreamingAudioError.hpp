#pragma once

#include <stdexcept>
#include <string>

namespace sonaric {

/// A failure of disk-backed audio conversion. `description()` (also `what()`) is
/// "Processing failed: " followed by the message.
class StreamingAudioError : public std::runtime_error {
public:
    enum class Case { processingFailed };

    static StreamingAudioError processingFailed(std::string message);

    Case errorCase() const noexcept { return Case::processingFailed; }
    const std::string& message() const noexcept { return message_; }
    std::string description() const { return what(); }

private:
    explicit StreamingAudioError(std::string message);

    std::string message_;
};

}  // namespace sonaric
