#pragma once

#include <filesystem>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/TTS/PocketTtsVoiceData.hpp"

namespace sonaric {

/// A voice from 1 to 30 s of speech through the Mimi encoder, and voice files: raw little-endian
/// floats, 1024 a frame, 1 to 250 frames, no header.
class PocketTtsVoiceCloner {
public:
    PocketTtsVoiceCloner() = delete;

    static constexpr int sampleRate = 24000;
    static constexpr int frameSize = 1920;
    static constexpr int maxVoiceFrames = 250;
    static constexpr double minDurationSeconds = 1.0;
    static constexpr double maxDurationSeconds = 30.0;

    static PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, coreml::MLModel& encoder);
    /// `samples`: 24 kHz mono in -1...1.
    static PocketTtsVoiceData cloneVoice(const std::vector<float>& samples, coreml::MLModel& encoder);
    static void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
    static PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

    static std::vector<float> loadAudio(const std::filesystem::path& audioFile);
};

}  // namespace sonaric
