#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <stdexcept>
#include <string>

namespace sonaric {

enum class StreamingAudioErrorCase { processingFailed };

/// A failure of disk-backed audio conversion. `description()` (also `what()`) is
/// "Processing failed: " followed by the message.
class StreamingAudioError : public foundation::CaseError<StreamingAudioErrorCase> {
public:
    using Case = StreamingAudioErrorCase;

    static StreamingAudioError processingFailed(std::string message);

    const std::string& message() const noexcept { return message_; }

private:
    explicit StreamingAudioError(std::string message);

    std::string message_;
};

}  // namespace sonaric
