#pragma once

#include <chrono>
#include <string>

namespace murmly {

// What an engine made of one recording. Copied by value, never changed after creation.
struct TranscriptionResult {
    std::string text;
    std::string language;
    double transcriptionDuration = 0;  // seconds the engine spent
    double audioDuration = 0;          // seconds of audio transcribed
    std::string engineName;            // "Parakeet" or "Whisper"
    std::chrono::system_clock::time_point timestamp;
};

}  // namespace murmly
