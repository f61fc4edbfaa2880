#pragma once

#include <vector>

namespace sonaric {

/// A voice: `promptLength` conditioning frames of 1024 values, frame after frame. Built-in voices
/// have 125 frames, cloned ones 1 to 250.
struct PocketTtsVoiceData {
    std::vector<float> audioPrompt;
    int promptLength = 0;
};

}  // namespace sonaric
