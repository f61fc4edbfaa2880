// Whole runs through the fixture models (tools/diarizer-fixtures/generate.py) on the three-voice
// recording, compared with the independent PyTorch run of the same networks and pipeline.

#include "DiarizerTestSupport.hpp"
#include "Sonaric/Audio/AudioConverter.hpp"
#include "Sonaric/Diarizer/DiarizerError.hpp"
#include "Sonaric/Diarizer/DiarizerManager.hpp"
#include "Sonaric/Diarizer/DiarizerModels.hpp"
#include "Platform/Compute/PreparedWeights.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonaric {
namespace {

using namespace diarizertest;
constexpr double frame = 0.016875;

class DiarizerFixtureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        models_ = new DiarizerModels(DiarizerModels::load(fixtureFolder() / "pyannote_segmentation.mlmodelc",
                                                          fixtureFolder() / "wespeaker_v2.mlmodelc", configuration));
        samples_ = new std::vector<float>(AudioConverter().resampleAudioFile(fixtureFolder() / "three_voices.flac"));
    }
    static void TearDownTestSuite() {
        delete models_;
        delete samples_;
    }

    static std::unique_ptr<DiarizerManager> manager(DiarizerConfig config = DiarizerConfig::defaults()) {
        auto m = std::make_unique<DiarizerManager>(config);
        m->initialize(*models_);
        return m;
    }

    static void expectTurns(const std::vector<TimedSpeakerSegment>& actual, const nlohmann::json& expected) {
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t k = 0; k < actual.size(); ++k) {
            const auto& e = expected[k];
            EXPECT_EQ(actual[k].speakerId, e["speakerId"].get<std::string>()) << "turn " << k;
            EXPECT_NEAR(actual[k].startTimeSeconds, e["startTimeSeconds"].get<double>(), frame + 1e-4) << "turn " << k;
            EXPECT_NEAR(actual[k].endTimeSeconds, e["endTimeSeconds"].get<double>(), frame + 1e-4) << "turn " << k;
        }
    }

    static std::span<const float> samples(std::size_t from, std::size_t to) {
        return std::span<const float>(*samples_).subspan(from, std::min(to, samples_->size()) - from);
    }

    static DiarizerModels* models_;
    static std::vector<float>* samples_;
};

DiarizerModels* DiarizerFixtureTest::models_ = nullptr;
std::vector<float>* DiarizerFixtureTest::samples_ = nullptr;

TEST_F(DiarizerFixtureTest, ModelsMatchTheTorchReference) {
    ASSERT_EQ(samples_->size(), 400000u);
    SegmentationProcessor processor;
    const auto out = processor.getSegments(samples(0, 160000), *models_->segmentationModel, 160000);
    const auto scores = out.featureProvider->featureValue("segments")->multiArrayValue();
    ASSERT_EQ(scores->shape(), (std::vector<std::int64_t>{1, 589, 7}));
    const auto& check = reference()["segmentationCheck"];
    for (std::size_t k = 0; k < check["frames"].size(); ++k) {
        const int f = check["frames"][k];
        for (int c = 0; c < 7; ++c) {
            const double actual = (*scores)[std::vector<std::int64_t>({0, f, c})];
            EXPECT_NEAR(actual, check["scores"][k][c].get<double>(), 2e-3)
                << "frame " << f << " class " << c;
        }
    }
    const auto& table = SegmentationProcessor::powersetTable();
    for (int f = 0; f < 589; ++f) {
        const int best = check["argmax"][f];
        EXPECT_EQ(out.segments[0][static_cast<std::size_t>(f)],
                  std::vector<float>(table[static_cast<std::size_t>(best)].begin(), table[static_cast<std::size_t>(best)].end()))
            << "frame " << f;
    }

    const auto& embeddingCheck = reference()["embeddingCheck"];
    std::vector<float> mask(589, 0.0f);
    std::fill(mask.begin() + embeddingCheck["maskStart"].get<int>(), mask.begin() + embeddingCheck["maskEnd"].get<int>(), 1.0f);
    EmbeddingExtractor extractor(models_->embeddingModel);
    const auto embedding = extractor.getEmbeddings(samples(0, 160000), {mask}, 10.0f).at(0);
    ASSERT_EQ(embedding.size(), 256u);
    for (std::size_t i = 0; i < embeddingCheck["embedding"].size(); ++i) {
        const double expected = embeddingCheck["embedding"][i];
        EXPECT_NEAR(embedding[i], expected, 1e-3 * std::max(1.0, std::abs(expected))) << i;
    }
}

TEST_F(DiarizerFixtureTest, SpeakersSharingAPredictionGetTheirOwnEmbeddings) {
    // Up to three speakers share one prediction, each mask in its own row of an array whose rows
    // are padded (589 frames in 592 places). Every row must give what a run of that speaker alone
    // gives: exactly on the fp32 path, within rounding where products run in BF16.
    const auto audio = samples(160000, 320000);
    std::vector<std::vector<float>> masks(3, std::vector<float>(589, 0.0f));
    for (int f = 0; f < 589; ++f) {
        masks[0][static_cast<std::size_t>(f)] = f < 230 ? 1.0f : 0.0f;
        masks[1][static_cast<std::size_t>(f)] = f >= 180 && f < 420 ? 0.5f + 0.5f * static_cast<float>(f % 7) / 6.0f : 0.0f;
        masks[2][static_cast<std::size_t>(f)] = f >= 400 ? 1.0f : 0.0f;
    }
    EmbeddingExtractor extractor(models_->embeddingModel);
    std::vector<std::vector<float>> alone;
    for (const auto& mask : masks) alone.push_back(extractor.getEmbeddings(audio, {mask}, 10.0f).at(0));
    const double tolerance = compute::reducedPrecisionPrepared() ? 2e-2 : 0.0;
    const std::vector<std::vector<std::size_t>> groups{{0, 1, 2}, {1, 2}, {2, 0}};
    for (const auto& group : groups) {
        std::vector<std::vector<float>> together;
        for (std::size_t k : group) together.push_back(masks[k]);
        const auto batched = extractor.getEmbeddings(audio, together, 10.0f);
        ASSERT_EQ(batched.size(), group.size());
        for (std::size_t r = 0; r < group.size(); ++r) {
            const auto& expected = alone[group[r]];
            ASSERT_EQ(batched[r].size(), expected.size());
            double worst = 0;
            for (std::size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::abs(double(batched[r][i]) - expected[i]));
            EXPECT_LE(worst, tolerance) << group.size() << " speakers, row " << r;
        }
    }
    EXPECT_NE(alone[0], alone[1]);
    EXPECT_NE(alone[1], alone[2]);
}

TEST_F(DiarizerFixtureTest, RecordingGivesTheReferenceTurns) {
    auto m = manager();
    const auto result = m->diarize(*samples_);
    expectTurns(result.segments, reference()["segments"]);
    EXPECT_FALSE(result.speakerDatabase.has_value());
    EXPECT_FALSE(result.timings.has_value());
    EXPECT_EQ(m->speakerManager().speakerIds(), (std::vector<std::string>{"1", "2", "3"}));
    for (const auto& s : result.segments) {
        EXPECT_GT(s.qualityScore, 0.0f);
        EXPECT_EQ(s.embedding.size(), 256u);
    }
}

TEST_F(DiarizerFixtureTest, SpeakersKeepTheirIdentityAcrossCalls) {
    auto m = manager();
    auto first = m->diarize(samples(0, 160000));
    const auto second = m->diarize(samples(160000, 400000), 16000, 10.0);
    for (const auto& s : second.segments) first.segments.push_back(s);
    expectTurns(first.segments, reference()["segments"]);
    EXPECT_EQ(m->speakerManager().speakerCount(), 3u);
}

TEST_F(DiarizerFixtureTest, KnownSpeakerIsRecognisedByItsId) {
    DiarizerConfig config;
    config.debugMode = true;
    auto m = manager(config);
    const auto alice = std::make_shared<Speaker>("alice", std::string("Alice"),
                                                 reference()["voiceEmbeddings"]["A"].get<std::vector<float>>(), 0.0f);
    m->initializeKnownSpeakers({alice});
    const auto result = m->diarize(*samples_);
    expectTurns(result.segments, reference()["knownSpeakerSegments"]);
    ASSERT_TRUE(result.speakerDatabase.has_value());
    EXPECT_EQ(result.speakerDatabase->size(), 3u);
    EXPECT_EQ(result.speakerDatabase->count("alice"), 1u);
    ASSERT_TRUE(result.timings.has_value());
    EXPECT_GT(result.timings->segmentationSeconds, 0);
    EXPECT_GT(result.timings->embeddingExtractionSeconds, 0);
    EXPECT_DOUBLE_EQ(result.timings->modelCompilationSeconds, models_->compilationDuration);
    EXPECT_EQ(result.timings->audioLoadingSeconds, 0);
}

TEST_F(DiarizerFixtureTest, BadAudioGivesNoTurnsAndLeavesTheDatabase) {
    auto m = manager();
    m->diarize(samples(0, 160000));
    const auto before = m->speakerManager().getSpeaker("1")->toJson();

    // Half a second of the third voice, which the first chunk never met: too little to found a speaker.
    const std::vector<float> shortVoice(samples_->begin() + 208000, samples_->begin() + 216000);
    const std::vector<float> silence(160000, 0.0f);
    for (const auto* input : {&shortVoice, &silence}) {
        EXPECT_FALSE(m->validateAudio(*input).isValid);
        EXPECT_TRUE(m->diarize(*input).segments.empty()) << input->size();
    }
    // Samples that are not numbers are refused, as on the other paths, not turned into silence:
    // all of them, or one in 32000 of a voice the database knows.
    std::vector<float> oneNaN(samples_->begin(), samples_->begin() + 32000);
    oneNaN[16000] = std::nanf("");
    for (const auto& input : {std::vector<float>(160000, std::nanf("")), oneNaN,
                              std::vector<float>(16000, std::numeric_limits<float>::infinity())}) {
        try {
            m->diarize(input);
            ADD_FAILURE() << input.size();
        } catch (const DiarizerError& e) {
            EXPECT_EQ(e.errorCase(), DiarizerError::Case::invalidAudioData);
            EXPECT_STREQ(e.what(), "Invalid audio data provided.");
        }
    }
    EXPECT_EQ(m->speakerManager().speakerCount(), 2u);
    EXPECT_EQ(m->speakerManager().getSpeaker("1")->toJson(), before);
}

}  // namespace
}  // namespace sonaric
