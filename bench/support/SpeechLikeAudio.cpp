#include "bench/support/SpeechLikeAudio.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace benchsupport {

std::vector<float> speechLikeAudio(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.005f);
    double phase = 0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double t = static_cast<double>(n) / 16000;
        const double pitch = 140 + 30 * std::sin(2 * M_PI * 0.7 * t);
        phase += 2 * M_PI * pitch / 16000;
        const double envelope = std::max(0.0, std::sin(2 * M_PI * 3.5 * t));
        const double voice = std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase);
        samples[n] = static_cast<float>(0.2 * envelope * voice) + noise(random);
    }
    return samples;
}

}  // namespace benchsupport
