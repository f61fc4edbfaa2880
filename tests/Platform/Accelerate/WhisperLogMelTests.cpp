#include "Platform/Accelerate/WhisperLogMel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace accelerate {
namespace {

constexpr int bins = WhisperLogMel::binCount;

TEST(WhisperLogMelTest, AToneLightsTheBandsOverItsBinAndSilenceSitsAtTheFloor) {
    const WhisperLogMel logMel(WhisperLogMel::htkFilterbank(80), 80);
    RealFFT fft(WhisperLogMel::fftSize);
    // 1000 Hz is bin 25 exactly; three frames of tone, then a fourth frame that starts past the end.
    std::vector<float> tone(3 * WhisperLogMel::hopLength + WhisperLogMel::fftSize);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 16000.0));
    }
    constexpr std::size_t frames = 7;
    std::vector<float> out(80 * frames, 99.0f);
    logMel.logEnergies(tone.data(), tone.size(), 0, frames, out.data(), frames, fft);

    int loudest = 0;
    for (int m = 1; m < 80; ++m) {
        if (out[static_cast<std::size_t>(m) * frames] > out[static_cast<std::size_t>(loudest) * frames]) loudest = m;
    }
    const float* filter = logMel.filters().data() + static_cast<std::size_t>(loudest) * bins;
    EXPECT_GT(filter[25], 0.0f) << "band " << loudest;
    for (int m = 0; m < 80; ++m) {
        EXPECT_EQ(out[static_cast<std::size_t>(m) * frames + 6], WhisperLogMel::logFloor) << "band " << m;
    }

    // Normalisation keeps nothing more than 8 below the loudest value and maps it to (v + 4) / 4.
    const float largest = WhisperLogMel::largest(out.data(), out.size());
    WhisperLogMel::normalise(out.data(), out.size(), largest);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), (largest + 4.0f) / 4.0f);
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), (largest - 8.0f + 4.0f) / 4.0f);
    EXPECT_EQ(WhisperLogMel::largest(nullptr, 0), WhisperLogMel::logFloor);
}

TEST(WhisperLogMelTest, RefusesAFilterbankOrTransformOfTheWrongSize) {
    EXPECT_THROW(WhisperLogMel(std::vector<float>(80 * bins - 1), 80), std::invalid_argument);
    EXPECT_THROW(WhisperLogMel(std::vector<float>{}, -1), std::invalid_argument);
    const WhisperLogMel logMel(std::vector<float>(2 * bins, 1.0f), 2);
    RealFFT wrong(512);
    std::vector<float> signal(400), out(2);
    EXPECT_THROW(logMel.logEnergies(signal.data(), signal.size(), 0, 1, out.data(), 1, wrong), std::invalid_argument);
}

}  // namespace
}  // namespace accelerate
