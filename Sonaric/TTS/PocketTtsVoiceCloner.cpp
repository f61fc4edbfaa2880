#include "Sonaric/TTS/PocketTtsVoiceCloner.hpp"

#include <cstdio>
#include <fstream>

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Sonaric/Audio/AudioConverter.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/TTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTtsConstantsLoader.hpp"

namespace sonaric {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsVoiceCloner");
    return instance;
}

std::string oneDecimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

constexpr int kEmbeddingDim = 1024;

}  // namespace

std::vector<float> PocketTtsVoiceCloner::loadAudio(const std::filesystem::path& audioFile) {
    const auto format = audio::AudioFormat::makeStandard(sampleRate, 1);
    if (!format) throw PocketTTSError::processingFailed("Failed to create target audio format");
    try {
        std::vector<float> samples = AudioConverter(*format).resampleAudioFile(audioFile);
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
        return samples;
    } catch (const std::exception& error) {
        throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + error.what());
    }
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const std::filesystem::path& audioFile, coreml::MLModel& encoder) {
    return cloneVoice(loadAudio(audioFile), encoder);
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const std::vector<float>& samples, coreml::MLModel& encoder) {
    const double duration = static_cast<double>(samples.size()) / 24000.0;
    if (duration < minDurationSeconds) {
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + oneDecimal(duration) + "s (minimum 1.0s required)");
    }
    if (duration > maxDurationSeconds) {
        throw PocketTTSError::processingFailed("Audio too long for voice cloning: " + oneDecimal(duration) + "s (maximum 30.0s allowed)");
    }
    // One sample that is not a number spreads through the encoder into the whole voice.
    if (const auto bad = PocketTtsConstantsLoader::describeNonFinite(samples); !bad.empty()) {
        throw PocketTTSError::processingFailed("Audio for voice cloning holds a sample that is not a finite number (" + bad + ")");
    }
    const std::size_t padded = (samples.size() + frameSize - 1) / frameSize * frameSize;
    logger().info("Encoding " + std::to_string(padded) + " samples (" + oneDecimal(duration) + "s)");
    std::vector<float> input(samples);
    input.resize(padded, 0.0f);
    auto audio = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 1, static_cast<std::int64_t>(padded)},
                                                        coreml::MLMultiArrayDataType::float32);
    audio->copyFrom(input.data());
    const auto output = encoder.prediction(coreml::MLDictionaryFeatureProvider({{"audio", audio}}));
    const auto value = output->featureValue("conditioning");
    if (!value || !value->multiArrayValue()) throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    const auto& conditioning = *value->multiArrayValue();
    if (conditioning.shape().size() < 3) {
        throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    }
    const auto frames = conditioning.shape()[1];
    const auto dim = conditioning.shape()[2];
    const auto framesToUse = std::min<std::int64_t>(frames, maxVoiceFrames);
    logger().info("Encoded to " + std::to_string(frames) + " frames, using " + std::to_string(framesToUse));
    // Row-major [1, frames, dim]: the first framesToUse frames are the first values.
    std::vector<float> all(static_cast<std::size_t>(conditioning.count()));
    conditioning.copyTo(all.data());
    const auto expected = static_cast<std::size_t>(framesToUse * dim);
    all.resize(std::min(all.size(), expected));
    if (all.size() != expected) {
        throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " + std::to_string(all.size()) + ", expected " +
                                               std::to_string(expected));
    }
    if (const auto bad = PocketTtsConstantsLoader::describeNonFinite(all); !bad.empty()) {
        throw PocketTTSError::processingFailed("The voice encoder produced a value that is not a finite number (" + bad + ")");
    }
    return PocketTtsVoiceData{std::move(all), static_cast<int>(framesToUse)};
}

void PocketTtsVoiceCloner::saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(voice.audioPrompt.data()), static_cast<std::streamsize>(voice.audioPrompt.size() * 4));
    out.close();
    if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "Cannot write " + file.string());
    logger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(voice.audioPrompt.size() * 4 / 1024) + " KB)");
}

PocketTtsVoiceData PocketTtsVoiceCloner::loadVoice(const std::filesystem::path& file) {
    const auto bytes = PocketTtsConstantsLoader::readFile(file, 2 * std::uint64_t{maxVoiceFrames} * kEmbeddingDim * sizeof(float));
    const std::size_t floats = bytes.size() / 4;
    if (bytes.size() < 4 || floats % kEmbeddingDim != 0) {
        throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(bytes.size()) +
                                               " bytes (not divisible by embedding dim 1024)");
    }
    const std::size_t frames = floats / kEmbeddingDim;
    if (floats > static_cast<std::size_t>(maxVoiceFrames) * kEmbeddingDim) {
        throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) + " frames (max 250)");
    }
    PocketTtsVoiceData voice{PocketTtsConstantsLoader::floatsFromBytes(bytes), static_cast<int>(frames)};
    if (const auto bad = PocketTtsConstantsLoader::describeNonFinite(voice.audioPrompt); !bad.empty()) {
        throw PocketTTSError::processingFailed("Voice file " + file.string() + " holds a value that is not a finite number (" + bad + ")");
    }
    logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) + " frames (" +
                  std::to_string(bytes.size() / 1024) + " KB)");
    return voice;
}

}  // namespace sonaric
