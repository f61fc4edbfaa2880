// The segmentation processor and the embedding extractor over stand-in models whose outputs
// echo their inputs, and the audio checks.

#include "DiarizerTestSupport.hpp"
#include "Sonaric/Diarizer/AudioValidation.hpp"
#include "Sonaric/Diarizer/DiarizerError.hpp"
#include "Sonaric/Diarizer/EmbeddingExtractor.hpp"
#include "Sonaric/Diarizer/SegmentationProcessor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace sonaric {
namespace {

using namespace diarizertest;

class DiarizerComponentsTest : public ::testing::Test {
protected:
    test::TemporaryFolder folder_;
};

TEST_F(DiarizerComponentsTest, SegmentationPadsCutsAndDecodesThePowerset) {
    auto model = loadProgram(folder_.path(), "echo", echoSegmentation());
    SegmentationProcessor processor;

    // Scores: frame 0 best class 5, frame 1 a tie of classes 1 and 2, frame 2 all equal, the
    // rest class 4 ({0, 1}).
    std::vector<float> audio(80000, 0.5f);
    std::vector<float> scores(4123, 0.0f);
    for (std::size_t f = 3; f < 589; ++f) scores[f * 7 + 4] = 1.0f;
    scores[0 * 7 + 5] = 2.0f;
    scores[1 * 7 + 1] = scores[1 * 7 + 2] = 3.0f;
    std::copy(scores.begin(), scores.end(), audio.begin());
    const auto out = processor.getSegments(audio, *model, 160000);
    ASSERT_EQ(out.segments.size(), 1u);
    ASSERT_EQ(out.segments[0].size(), 589u);
    EXPECT_EQ(out.segments[0][0], (std::vector<float>{1, 0, 1}));
    EXPECT_EQ(out.segments[0][1], (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(out.segments[0][2], (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(out.segments[0][588], (std::vector<float>{1, 1, 0}));
    // 80000 samples: the second half of the model input is zero.
    std::vector<float> tail(10);
    out.featureProvider->featureValue("tail")->multiArrayValue()->copyTo(tail.data());
    EXPECT_EQ(tail, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0, 0, 0, 0, 0}));

    // 200000 samples: only the first 160000 reach the model.
    std::vector<float> longer(200000, 0.25f);
    const auto cut = processor.getSegments(longer, *model, 160000);
    cut.featureProvider->featureValue("tail")->multiArrayValue()->copyTo(tail.data());
    EXPECT_EQ(tail, std::vector<float>(10, 0.25f));
}

TEST_F(DiarizerComponentsTest, SegmentationWithoutItsOutputFails) {
    auto model = loadProgram(folder_.path(), "wrong", constantSegmentation(std::vector<float>(4123, 0.0f), "scores"));
    SegmentationProcessor processor;
    try {
        processor.getSegments(std::vector<float>(1000, 0.1f), *model, 160000);
        FAIL() << "no error";
    } catch (const DiarizerError& e) {
        EXPECT_EQ(e.errorCase(), DiarizerError::Case::processingFailed);
        EXPECT_STREQ(e.what(), "Processing failed: Missing segments output from segmentation model");
    }
}

TEST_F(DiarizerComponentsTest, EmbeddingInputsRepeatTheAudioAndTheCoveredMask) {
    // 80000 samples and 600-frame masks: the audio twice, keep = 300 mask frames twice.
    std::vector<float> audio(80000);
    std::iota(audio.begin(), audio.end(), 0.0f);
    std::vector<float> mask(600);
    std::iota(mask.begin(), mask.end(), 0.0f);

    EmbeddingExtractor maskEcho(loadProgram(folder_.path(), "mask", echoEmbedding(600, "mask", 280)));
    const auto fromMask = maskEcho.getEmbeddings(audio, {mask}, 10.0f);
    ASSERT_EQ(fromMask.size(), 1u);
    ASSERT_EQ(fromMask[0].size(), 256u);
    EXPECT_EQ(fromMask[0][0], 280.0f);
    EXPECT_EQ(fromMask[0][19], 299.0f);
    EXPECT_EQ(fromMask[0][20], 0.0f);
    EXPECT_EQ(fromMask[0][255], 235.0f);

    EmbeddingExtractor waveEcho(loadProgram(folder_.path(), "wave", echoEmbedding(600, "waveform", 79990)));
    const auto fromWave = waveEcho.getEmbeddings(audio, {mask}, 10.0f);
    EXPECT_EQ(fromWave[0][0], 79990.0f);
    EXPECT_EQ(fromWave[0][9], 79999.0f);
    EXPECT_EQ(fromWave[0][10], 0.0f);
    EXPECT_EQ(fromWave[0][255], 245.0f);
}

TEST_F(DiarizerComponentsTest, EmbeddingActivityGateAndMissingOutput) {
    EmbeddingExtractor extractor(loadProgram(folder_.path(), "mask", echoEmbedding(600, "mask", 0)));
    std::vector<float> nine(600, 0.0f), ten(600, 0.0f);
    std::fill_n(nine.begin(), 9, 1.0f);
    std::fill_n(ten.begin(), 10, 1.0f);
    const auto out = extractor.getEmbeddings(std::vector<float>(160000, 0.1f), {nine, ten, {}}, 10.0f);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], std::vector<float>(256, 0.0f));   // below the threshold: the model never ran
    EXPECT_EQ(out[1][9], 1.0f);                         // exactly the threshold runs it
    EXPECT_EQ(out[2], std::vector<float>(256, 0.0f));
    EXPECT_TRUE(extractor.getEmbeddings(std::vector<float>(10), {}, 10.0f).empty());

    EmbeddingExtractor unnamed(loadProgram(folder_.path(), "other", echoEmbedding(600, "mask", 0, "vector")));
    EXPECT_EQ(unnamed.getEmbeddings(std::vector<float>(160000, 0.1f), {ten}, 10.0f)[0], std::vector<float>(256, 0.0f));

    // Audio beyond one window is cut to it rather than spilling into the other rows.
    EmbeddingExtractor waveEcho(loadProgram(folder_.path(), "wave", echoEmbedding(600, "waveform", 159744)));
    std::vector<float> longer(200000);
    std::iota(longer.begin(), longer.end(), 0.0f);
    const auto cut = waveEcho.getEmbeddings(longer, {ten}, 10.0f);
    EXPECT_EQ(cut[0][255], 159999.0f);
}

TEST(AudioValidationTest, IssuesInOrder) {
    struct Case {
        std::vector<float> samples;
        float duration;
        std::vector<std::string> issues;
    };
    const Case cases[] = {
        {{}, 0, {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}},
        {std::vector<float>(8000, 0.5f), 0.5f, {"Audio too short (minimum 1 second)"}},
        {std::vector<float>(32000, 0.0f), 2.0f, {"Audio too quiet or silent"}},
        {std::vector<float>(32000, std::nanf("")), 2.0f, {"Audio too quiet or silent"}},
        {std::vector<float>(16000, 0.2f), 1.0f, {}},
    };
    for (const auto& c : cases) {
        const auto r = AudioValidation::validateAudio(c.samples);
        EXPECT_EQ(r.issues, c.issues) << c.samples.size();
        EXPECT_FLOAT_EQ(r.durationSeconds, c.duration);
        EXPECT_EQ(r.isValid, c.issues.empty());
    }
    EXPECT_FALSE(AudioValidation::validateEmbedding(std::vector<float>{0.05f, 0.05f}));
    EXPECT_TRUE(AudioValidation::validateEmbedding(std::vector<float>{0.1f, 0.1f}));
    EXPECT_FALSE(AudioValidation::validateEmbedding(std::vector<float>{1, std::nanf("")}));
    EXPECT_FLOAT_EQ(AudioValidation::calculateRMS(std::vector<float>{3, 4, 0, 0}), 2.5f);
}

}  // namespace
}  // namespace sonaric
