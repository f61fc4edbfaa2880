#pragma once

#include <string_view>

namespace murmly {

// Where one dictation stands; the cases are in the order a dictation walks through them.
enum class RecordingState { idle, recording, transcribing, enhancing, pasting };

// "idle", "recording", ... (for logs and test messages; never persisted).
std::string_view toString(RecordingState state);

}  // namespace murmly
