#include "Murmly/Core/RecordingState.hpp"

namespace murmly {

std::string_view toString(RecordingState state) {
    switch (state) {
    case RecordingState::idle: return "idle";
    case RecordingState::recording: return "recording";
    case RecordingState::transcribing: return "transcribing";
    case RecordingState::enhancing: return "enhancing";
    case RecordingState::pasting: return "pasting";
    }
    return "idle";
}

}  // namespace murmly
