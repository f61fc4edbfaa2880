#include "Sonaric/Audio/AudioWAV.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sonaric {

namespace {

void putText(std::vector<std::uint8_t>& bytes, const char* text) { bytes.insert(bytes.end(), text, text + 4); }

void putLittleEndian(std::vector<std::uint8_t>& bytes, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

}  // namespace

std::vector<std::uint8_t> AudioWAV::data(const std::vector<float>& samples, double sampleRate) {
    // A value that is not a finite number is no sound: it is written as silence and takes no
    // part in the peak, where it would otherwise become a full-scale sample or silence the rest.
    float peak = 0.0f;
    for (const float s : samples) {
        if (std::isfinite(s)) peak = std::max(peak, std::abs(s));
    }
    const std::uint32_t dataSize = static_cast<std::uint32_t>(samples.size() * 2);

    std::vector<std::uint8_t> bytes;
    bytes.reserve(44 + dataSize);
    putText(bytes, "RIFF");
    putLittleEndian(bytes, dataSize + 36, 4);
    putText(bytes, "WAVE");
    putText(bytes, "fmt ");
    putLittleEndian(bytes, 16, 4);
    putLittleEndian(bytes, 1, 2);  // PCM
    putLittleEndian(bytes, 1, 2);  // mono
    putLittleEndian(bytes, static_cast<std::uint32_t>(sampleRate), 4);
    putLittleEndian(bytes, static_cast<std::uint32_t>(sampleRate * 2.0), 4);
    putLittleEndian(bytes, 2, 2);   // block align
    putLittleEndian(bytes, 16, 2);  // bits per sample
    putText(bytes, "data");
    putLittleEndian(bytes, dataSize, 4);

    for (float s : samples) {
        if (!std::isfinite(s)) {
            s = 0.0f;
        } else if (peak > 0.0f) {
            s /= peak;
        }
        const float scaled = s < 1.0f ? std::max(s, -1.0f) * 32767.0f : 32767.0f;
        const auto value = static_cast<std::int16_t>(scaled);  // truncation toward zero
        putLittleEndian(bytes, static_cast<std::uint16_t>(value), 2);
    }
    return bytes;
}

}  // namespace sonaric
