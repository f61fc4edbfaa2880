#include "Sonaric/TTS/AudioPostProcessor.hpp"

#include <cmath>

namespace sonaric {

namespace {

constexpr float kTwoPi = 6.283185f;

// The Audio EQ Cookbook high shelf at angular frequency w0, in transposed direct form II.
void shelf(std::vector<float>& samples, float w0, float gainDb) {
    const float a = std::pow(10.0f, gainDb / 40.0f);
    const float s = std::sin(w0);
    const float c = std::cos(w0);
    const float alpha = s / 1.414f;
    const float k = 2.0f * std::sqrt(a) * alpha;
    float b0 = a * ((a + 1) + (a - 1) * c + k);
    float b1 = -2 * a * ((a - 1) + (a + 1) * c);
    float b2 = a * ((a + 1) + (a - 1) * c - k);
    const float a0 = (a + 1) - (a - 1) * c + k;
    float a1 = 2 * ((a - 1) - (a + 1) * c);
    float a2 = (a + 1) - (a - 1) * c - k;
    b0 /= a0, b1 /= a0, b2 /= a0, a1 /= a0, a2 /= a0;
    float s1 = 0.0f;
    float s2 = 0.0f;
    for (float& x : samples) {
        const float y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        x = y;
    }
}

}  // namespace

void AudioPostProcessor::postProcess(std::vector<float>& samples, float sampleRate, float deEssGainDb, bool applyLowPass) {
    highPass(samples, sampleRate, 80.0f);
    if (deEssGainDb < 0.0f && samples.size() >= 3) shelf(samples, 37699.11f / sampleRate, deEssGainDb);
    if (applyLowPass) lowPass(samples, sampleRate, 10000.0f);
}

void AudioPostProcessor::highShelf(std::vector<float>& samples, float sampleRate, float frequency, float gainDb) {
    if (samples.size() < 3) return;
    shelf(samples, frequency * kTwoPi / sampleRate, gainDb);
}

void AudioPostProcessor::highPass(std::vector<float>& samples, float sampleRate, float cutoff) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (cutoff * kTwoPi);
    const float dt = 1.0f / sampleRate;
    const float alpha = rc / (dt + rc);
    float previousOutput = 0.0f;
    float previousInput = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float x = samples[i];
        const float y = alpha * (previousOutput + x - previousInput);
        samples[i] = y;
        previousOutput = y;
        previousInput = x;
    }
}

void AudioPostProcessor::lowPass(std::vector<float>& samples, float sampleRate, float cutoff) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (cutoff * kTwoPi);
    const float dt = 1.0f / sampleRate;
    const float alpha = dt / (dt + rc);
    float previousOutput = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        previousOutput = alpha * samples[i] + (1.0f - alpha) * previousOutput;
        samples[i] = previousOutput;
    }
}

}  // namespace sonaric
