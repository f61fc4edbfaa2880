#pragma once

// A spoken sentence for the Parakeet-shaped fixture models of tests/fixtures/parakeet: each token
// of the five-second fixture recording ("hello world. speech on this device") sounds as its tone
// for three encoder frames together with a softer tone that asks the decoder to jump four frames,
// both fading in and out, then two frames of silence. Because a jump always clears the tone, the
// recognised text does not depend on where the recording's frames start (as with audio that
// travels through a sound server), except in a narrow band of starts, where syllables can come out
// twice or one can be lost: about 4 of the 1280 possible starts for these samples, and about 18
// once the sound server has resampled them to 48 kHz, which takes the jump's 6.2 kHz tone down by
// a seventh against the token's. The token and its jump are decided apart at the frame where the
// tone begins, so no loudness of the two tones closes the band.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace murmly::test {

inline const nlohmann::json& parakeetScores() {
    static const nlohmann::json scores = [] {
        std::ifstream file(std::string(MURMLY_TEST_FIXTURES_DIR) + "/parakeet/scores.json");
        return nlohmann::json::parse(file);
    }();
    return scores;
}

inline std::string parakeetDictationText() {
    return parakeetScores()["recordings"][0]["text"].get<std::string>();
}

// 16 kHz mono samples; `leadingSilenceFrames` of silence before the first token.
inline std::vector<float> parakeetDictationAudio(int leadingSilenceFrames = 4, int trailingSilenceFrames = 4) {
    const auto& scores = parakeetScores();
    const std::int64_t frame = scores["frameSamples"], window = scores["windowSamples"];
    const auto& events = scores["recordings"][0]["events"];
    constexpr int toneFrames = 3, gapFrames = 2, jump = 4;
    constexpr double amplitude = 0.3;
    constexpr double rampSamples = 640;
    // The jump's tone is a little over 1 (natural log) below the token's, which is where the
    // jump and the token take over at the same point of a tone that starts inside a frame.
    constexpr double jumpAmplitude = amplitude * 0.56;
    const std::size_t total =
        static_cast<std::size_t>((leadingSilenceFrames + events.size() * (toneFrames + gapFrames) + trailingSilenceFrames) * frame);
    std::vector<float> audio(total, 0.0f);
    std::int64_t start = leadingSilenceFrames * frame;
    for (const auto& event : events) {
        const std::int64_t tokenBand = scores["tokenBands"][std::to_string(event["token"].get<int>())];
        const std::int64_t durationBand = scores["durationBands"][jump];
        const std::int64_t length = toneFrames * frame;
        for (std::int64_t i = 0; i < length; ++i) {
            // Soft edges keep the spectrum clean where a tone starts or ends inside an analysis
            // window, so that only the token's and the jump's bands rise.
            const double edge = std::min<std::int64_t>(i, length - 1 - i);
            const double gain = edge >= rampSamples ? 1.0 : 0.5 - 0.5 * std::cos(M_PI * edge / rampSamples);
            const double t = static_cast<double>(start + i);
            audio[static_cast<std::size_t>(start + i)] = static_cast<float>(
                gain * amplitude * std::sin(2 * M_PI * std::fmod(tokenBand * t, static_cast<double>(window)) / window) +
                gain * jumpAmplitude * std::sin(2 * M_PI * std::fmod(durationBand * t, static_cast<double>(window)) / window));
        }
        start += (toneFrames + gapFrames) * frame;
    }
    return audio;
}

// Writes 16-bit PCM mono WAV at 16 kHz (for playing into the sound server).
inline void writeWav(const std::string& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16); u16(1); u16(1); u32(16000); u32(32000); u16(2); u16(16);
    out.write("data", 4);
    u32(bytes);
    for (const float s : samples) {
        const double clamped = std::max(-1.0, std::min(1.0, static_cast<double>(s)));
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clamped * 32767.0))));
    }
}

}  // namespace murmly::test
