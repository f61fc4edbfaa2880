#include "Sonaric/Features/NeMoMelSpectrogram.hpp"

#include "MelFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using sonaric::NeMoMelSpectrogram;

constexpr int nMels = NeMoMelSpectrogram::nMels;
const float logOfGuard = std::log(NeMoMelSpectrogram::logZeroGuard);  // ln(2^-24) = -16.635532

// The reference works in double precision; single-precision transforms and filters agree with it
// to a few thousandths in the log domain, also in the quiet bands between harmonics.
constexpr float tolerance = 2e-3f;

float maxAbsDifference(const std::vector<float>& a, const std::vector<float>& b) {
    float worst = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

TEST(NeMoMelSpectrogram, CentredFeaturesMatchTheReference) {
    NeMoMelSpectrogram mel;
    for (const auto& c : meltest::loadMelCases()) {
        SCOPED_TRACE(c.name);
        const auto result = mel.computeFlatCentered(c.input, c.lastAudioSample);
        ASSERT_EQ(result.numFrames, c.nemoCenteredFrames);
        ASSERT_EQ(result.melLength, c.nemoCenteredFrames);
        ASSERT_EQ(result.mel.size(), c.nemoCentered.size());
        EXPECT_LT(maxAbsDifference(result.mel, c.nemoCentered), tolerance);
    }
}

TEST(NeMoMelSpectrogram, FlatFeaturesAreTheWholeHopCentredFramesFrameByFrame) {
    NeMoMelSpectrogram mel;
    for (const auto& c : meltest::loadMelCases()) {
        SCOPED_TRACE(c.name);
        const auto flat = mel.computeFlat(c.input, c.lastAudioSample);
        const int frames = static_cast<int>(c.input.size() / 160);
        ASSERT_EQ(flat.numFrames, frames);
        ASSERT_EQ(flat.melLength, frames);
        ASSERT_EQ(flat.mel.size(), static_cast<std::size_t>(nMels) * frames);
        // Reference frame t of band b is at b * Tc + t; computeFlat puts it at t * 128 + b.
        std::vector<float> expected(flat.mel.size());
        for (int t = 0; t < frames; ++t) {
            for (int b = 0; b < nMels; ++b) {
                expected[static_cast<std::size_t>(t) * nMels + b] = c.nemoCentered[static_cast<std::size_t>(b) * c.nemoCenteredFrames + t];
            }
        }
        EXPECT_LT(maxAbsDifference(flat.mel, expected), tolerance);

        // Same computation, two layouts: band 3 of frame 2.
        const auto centred = mel.computeFlatCentered(c.input, c.lastAudioSample);
        EXPECT_EQ(centred.mel[3 * centred.numFrames + 2], flat.mel[2 * 128 + 3]);
    }
}

TEST(NeMoMelSpectrogram, UncentredFeaturesMatchTheReference) {
    NeMoMelSpectrogram mel;
    for (const auto& c : meltest::loadMelCases()) {
        SCOPED_TRACE(c.name);
        const auto result = mel.compute(c.input);
        ASSERT_EQ(result.numFrames, c.nemoComputeFrames);
        ASSERT_EQ(result.mel.size(), 1u);
        const auto& matrix = result.mel.front();
        ASSERT_EQ(matrix.size(), static_cast<std::size_t>(nMels));
        std::vector<float> flattened;
        for (const auto& row : matrix) {
            ASSERT_EQ(row.size(), static_cast<std::size_t>(c.nemoComputeFrames));
            flattened.insert(flattened.end(), row.begin(), row.end());
        }
        EXPECT_LT(maxAbsDifference(flattened, c.nemoCompute), tolerance);
    }
}

TEST(NeMoMelSpectrogram, FrameCountsFollowTheInputLength) {
    struct Case {
        std::size_t samples;
        int centred;  // computeFlatCentered frames
        int flat;     // computeFlat melLength (0: the short-input placeholder)
        int matrix;   // compute frames
    };
    const std::vector<Case> cases = {
        {1, 1, 0, 0},        {159, 2, 0, 0},      {160, 2, 1, 0},     {240, 3, 1, 0},   {241, 3, 1, 1},
        {400, 4, 2, 1},      {559, 5, 3, 1},      {560, 5, 3, 2},     {16000, 101, 100, 98},
        {16047, 101, 100, 98}, {16048, 102, 100, 98},
    };
    NeMoMelSpectrogram mel;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const std::vector<float> audio(c.samples, 0.25f);
        const auto centred = mel.computeFlatCentered(audio, 0.0f);
        EXPECT_EQ(centred.numFrames, c.centred);
        EXPECT_EQ(centred.melLength, c.centred);
        EXPECT_EQ(centred.mel.size(), static_cast<std::size_t>(nMels) * c.centred);

        const auto flat = mel.computeFlat(audio, 0.0f);
        EXPECT_EQ(flat.melLength, c.flat);
        EXPECT_EQ(flat.numFrames, std::max(c.flat, 1));
        EXPECT_EQ(flat.mel.size(), static_cast<std::size_t>(nMels) * std::max(c.flat, 1));
        if (c.flat == 0) {
            EXPECT_TRUE(std::all_of(flat.mel.begin(), flat.mel.end(), [](float v) { return v == 0.0f; }));
        }

        const auto matrix = mel.compute(audio);
        EXPECT_EQ(matrix.numFrames, c.matrix);
        EXPECT_EQ(matrix.mel.size(), c.matrix == 0 ? 0u : 1u);
    }
}

TEST(NeMoMelSpectrogram, EmptyChunkGivesNoValidFrame) {
    NeMoMelSpectrogram mel;
    const auto centred = mel.computeFlatCentered(std::vector<float>{}, 0.5f);
    EXPECT_EQ(centred.melLength, 0);
    EXPECT_EQ(centred.numFrames, 1);
    EXPECT_EQ(centred.mel, std::vector<float>(nMels, 0.0f));
    const auto flat = mel.computeFlat(std::vector<float>{}, 0.5f);
    EXPECT_EQ(flat.melLength, 0);
    EXPECT_EQ(flat.numFrames, 1);
    EXPECT_EQ(mel.compute(std::vector<float>{}).numFrames, 0);
}

TEST(NeMoMelSpectrogram, SilenceGivesTheLogOfTheGuard) {
    NeMoMelSpectrogram mel;
    const std::vector<float> silence(1000, 0.0f);
    EXPECT_NEAR(logOfGuard, -16.635532f, 1e-5f);
    for (const auto& values : {mel.computeFlatCentered(silence, 0.0f).mel, mel.computeFlat(silence, 0.0f).mel}) {
        ASSERT_FALSE(values.empty());
        for (const float v : values) ASSERT_EQ(v, logOfGuard);
    }
    // The uncentred variant floors the energy instead of adding the guard.
    const auto floored = mel.compute(silence);
    ASSERT_EQ(floored.mel.size(), 1u);
    for (const auto& row : floored.mel.front()) {
        for (const float v : row) ASSERT_EQ(v, std::log(1e-10f));
    }
}

TEST(NeMoMelSpectrogram, PreviousSampleOnlyChangesTheFirstPreEmphasisedValue) {
    NeMoMelSpectrogram mel;
    // 0.5 after a previous 1.0 pre-emphasises to 0.5 - 0.97 = -0.47, as -0.47 after silence does.
    const auto continued = mel.computeFlatCentered(std::vector<float>{0.5f}, 1.0f);
    const auto fresh = mel.computeFlatCentered(std::vector<float>{-0.47f}, 0.0f);
    const auto unrelated = mel.computeFlatCentered(std::vector<float>{0.5f}, 0.0f);
    ASSERT_EQ(continued.numFrames, 1);
    EXPECT_LT(maxAbsDifference(continued.mel, fresh.mel), 1e-5f);
    EXPECT_GT(maxAbsDifference(continued.mel, unrelated.mel), 0.1f);

    // In a longer chunk the previous sample changes only frames whose window reaches sample 0.
    std::vector<float> audio(3200);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    const auto a = mel.computeFlat(audio, 0.0f);
    const auto b = mel.computeFlat(audio, 0.9f);
    EXPECT_GT(maxAbsDifference(std::vector<float>(a.mel.begin(), a.mel.begin() + nMels),
                               std::vector<float>(b.mel.begin(), b.mel.begin() + nMels)), 1e-3f);
    EXPECT_EQ(std::vector<float>(a.mel.begin() + 2 * nMels, a.mel.end()),
              std::vector<float>(b.mel.begin() + 2 * nMels, b.mel.end()));
}

TEST(NeMoMelSpectrogram, FilterbankIsSlaneyTrianglesFromZeroHertz) {
    NeMoMelSpectrogram mel;
    const auto& bank = mel.melFilterbank();
    ASSERT_EQ(bank.size(), static_cast<std::size_t>(nMels));
    ASSERT_EQ(mel.melFilterbankFlat().size(), static_cast<std::size_t>(nMels) * 257);
    for (int b = 0; b < nMels; ++b) {
        ASSERT_EQ(bank[b].size(), 257u);
        EXPECT_EQ(bank[b][0], 0.0f) << "band " << b;  // 0 Hz is the lower edge of band 0, outside the others
        EXPECT_TRUE(std::equal(bank[b].begin(), bank[b].end(), mel.melFilterbankFlat().begin() + b * 257));
        EXPECT_TRUE(std::all_of(bank[b].begin(), bank[b].end(), [](float w) { return w >= 0.0f; }));
        EXPECT_TRUE(std::any_of(bank[b].begin(), bank[b].end(), [](float w) { return w > 0.0f; })) << "band " << b;
    }
    // Band 0 rises from 0 Hz: bin 1 (31.25 Hz) lies on it, bins past its upper edge do not.
    EXPECT_GT(bank[0][1], 0.0f);
    EXPECT_EQ(bank[0][3], 0.0f);
    // The top band ends at 8000 Hz, the last bin (up to float rounding of the mel round trip).
    EXPECT_LT(bank[nMels - 1][256], 1e-6f);
    EXPECT_GT(bank[nMels - 1][255], 0.0f);

    const auto& window = mel.hannWindow();
    ASSERT_EQ(window.size(), 400u);
    EXPECT_EQ(window.front(), 0.0f);
    EXPECT_NEAR(window.back(), 0.0f, 1e-7f);
}

}  // namespace
