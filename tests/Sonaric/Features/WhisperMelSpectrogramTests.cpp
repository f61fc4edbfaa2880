#include "Sonaric/Features/WhisperMelSpectrogram.hpp"

#include "MelFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

using sonaric::WhisperMelSpectrogram;

constexpr int nMels = WhisperMelSpectrogram::nMels;

// Values are log10 energies divided by 4: the double-precision reference and the
// single-precision transform agree far more closely than this.
constexpr float tolerance = 2e-4f;

TEST(WhisperMelSpectrogram, MatchesTheReference) {
    WhisperMelSpectrogram mel;
    for (const auto& c : meltest::loadMelCases()) {
        SCOPED_TRACE(c.name);
        const auto rows = mel.compute(c.input);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(nMels));
        float worst = 0.0f;
        for (int b = 0; b < nMels; ++b) {
            ASSERT_EQ(rows[b].size(), static_cast<std::size_t>(c.whisperFrames));
            for (int t = 0; t < c.whisperFrames; ++t) {
                worst = std::max(worst, std::abs(rows[b][t] - c.whisper[static_cast<std::size_t>(b) * c.whisperFrames + t]));
            }
        }
        EXPECT_LT(worst, tolerance);
    }
}

TEST(WhisperMelSpectrogram, FrameCountFollowsTheInputLength) {
    struct Case {
        std::size_t samples;
        std::size_t frames;  // 0: no rows at all
    };
    WhisperMelSpectrogram mel;
    for (const Case c : {Case{0, 0}, Case{159, 0}, Case{160, 1}, Case{319, 1}, Case{320, 2}, Case{480000, 3000},
                         Case{480159, 3000}, Case{480160, 3001}}) {
        SCOPED_TRACE(c.samples);
        const auto rows = mel.compute(std::vector<float>(c.samples, 0.1f));
        if (c.frames == 0) {
            EXPECT_TRUE(rows.empty());
            continue;
        }
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(nMels));
        for (const auto& row : rows) ASSERT_EQ(row.size(), c.frames);
    }
}

TEST(WhisperMelSpectrogram, FramesRunningPastTheEndAreZeroFilled) {
    // 160 samples make one frame of those samples and 240 zeros: exactly the first frame of the
    // same samples followed by silence, whose own frames sit at the floor and leave the maximum alone.
    WhisperMelSpectrogram mel;
    std::vector<float> audio(160);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.5f * std::sin(0.3f * static_cast<float>(i));
    const auto alone = mel.compute(audio);
    audio.resize(640, 0.0f);
    const auto padded = mel.compute(audio);
    ASSERT_EQ(alone.size(), static_cast<std::size_t>(nMels));
    ASSERT_EQ(padded.front().size(), 4u);
    for (int b = 0; b < nMels; ++b) {
        ASSERT_EQ(alone[b].size(), 1u);
        EXPECT_EQ(alone[b][0], padded[b][0]) << "band " << b;
    }
}

TEST(WhisperMelSpectrogram, SilenceIsMinusOneAndAHalfEverywhere) {
    WhisperMelSpectrogram mel;
    for (const auto& row : mel.compute(std::vector<float>(1600, 0.0f))) {
        for (const float v : row) ASSERT_EQ(v, -1.5f);
    }
}

TEST(WhisperMelSpectrogram, NormalisedValuesSpanAtMostTwo) {
    WhisperMelSpectrogram mel;
    for (const auto& c : meltest::loadMelCases()) {
        SCOPED_TRACE(c.name);
        float lowest = std::numeric_limits<float>::infinity();
        float highest = -std::numeric_limits<float>::infinity();
        for (const auto& row : mel.compute(c.input)) {
            for (const float v : row) {
                lowest = std::min(lowest, v);
                highest = std::max(highest, v);
            }
        }
        // The speech fixtures hold exact silence, so the floor at (largest - 8) is reached.
        EXPECT_NEAR(highest - lowest, 2.0f, 1e-5f);
    }
}

TEST(WhisperMelSpectrogram, FilterbankLeavesZeroHertzOut) {
    WhisperMelSpectrogram mel;
    const auto& bank = mel.melFilterbankFlat();
    constexpr int bins = WhisperMelSpectrogram::binCount;
    ASSERT_EQ(bins, 201);
    ASSERT_EQ(bank.size(), static_cast<std::size_t>(nMels) * bins);
    for (int b = 0; b < nMels; ++b) {
        const auto row = bank.begin() + b * bins;
        EXPECT_EQ(row[0], 0.0f) << "band " << b;
        EXPECT_TRUE(std::all_of(row, row + bins, [](float w) { return w >= 0.0f; }));
    }
    const auto& window = mel.hannWindow();
    ASSERT_EQ(window.size(), 400u);
    EXPECT_EQ(window[0], 0.0f);
    EXPECT_EQ(window[200], 1.0f);  // periodic: the peak is at the middle sample, the end is not zero
    EXPECT_GT(window[399], 0.0f);
}

}  // namespace
