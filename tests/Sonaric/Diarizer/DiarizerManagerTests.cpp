// The chunked pipeline's geometry, thresholds and states, over stand-in models with dictated
// outputs: a segmentation model that always answers the same frames and an embedding model that
// always answers the same voice.

#include "DiarizerTestSupport.hpp"
#include "Sonaric/Diarizer/DiarizerError.hpp"
#include "Sonaric/Diarizer/DiarizerManager.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace sonaric {
namespace {

using namespace diarizertest;
constexpr double frame = 0.016875;

std::vector<float> voiceA() {
    std::vector<float> v(256, 0.0f);
    v[0] = 3.0f;
    v[1] = 4.0f;
    return v;
}

/// Local speaker 0 alone in frames [from, to), silence elsewhere.
std::vector<float> speakerZero(int from, int to) {
    std::vector<int> classes(589, 0);
    for (int f = from; f < to; ++f) classes[static_cast<std::size_t>(f)] = 1;
    return scoresFor(classes);
}

class DiarizerManagerTest : public ::testing::Test {
protected:
    DiarizerModels models(const std::vector<float>& scores, const std::vector<float>& embedding = voiceA()) {
        static int serial = 0;
        const std::string tag = std::to_string(++serial);
        return DiarizerModels{loadProgram(folder_.path(), "seg" + tag, constantSegmentation(scores)),
                              loadProgram(folder_.path(), "emb" + tag, constantEmbedding(embedding)), 0.5};
    }

    std::unique_ptr<DiarizerManager> ready(const DiarizerConfig& config, const std::vector<float>& scores) {
        auto m = std::make_unique<DiarizerManager>(config);
        m->initialize(models(scores));
        return m;
    }

    static std::vector<float> starts(const DiarizationResult& r) {
        std::vector<float> out;
        for (const auto& s : r.segments) out.push_back(s.startTimeSeconds);
        return out;
    }

    test::TemporaryFolder folder_;
};

TEST_F(DiarizerManagerTest, ChunkGeometry) {
    struct Case {
        float chunk, overlap;
        double seconds, startTime;
        std::vector<float> starts;
    };
    const Case cases[] = {
        {10, 0, 25, 0, {0, 10, 20}},
        {10, 0, 25, 100, {100, 110, 120}},
        {10, 2, 25, 0, {0, 8, 16, 24}},
        {5.4f, 0, 12, 0, {0, 5, 10}},
        {5.5f, 0, 13, 0, {0, 6, 12}},
        {10, 11, 25, 0, {}},
        {10, 0, 0, 0, {}},
        // Overlaps of any size: longer than the chunk gives none, a negative one leaves gaps.
        {10, 1e20f, 25, 0, {}},
        {10, -5, 25, 0, {0, 15}},
        {10, -1e20f, 25, 0, {0}},
    };
    for (const auto& c : cases) {
        DiarizerConfig config;
        config.chunkDuration = c.chunk;
        config.chunkOverlap = c.overlap;
        auto m = ready(config, speakerZero(0, 589));
        const auto result = m->diarize(std::vector<float>(static_cast<std::size_t>(c.seconds * 16000), 0.1f), 16000, c.startTime);
        EXPECT_EQ(starts(result), c.starts) << c.chunk << "/" << c.overlap << "/" << c.seconds;
        for (const auto& s : result.segments) {
            // Every chunk's turn runs to the end of the model's 589 frames, even in a padded last chunk.
            EXPECT_NEAR(s.endTimeSeconds - s.startTimeSeconds, 589 * frame, 1e-4);
            EXPECT_EQ(s.speakerId, "1");
        }
    }
}

TEST_F(DiarizerManagerTest, RejectsChunkGeometriesItCannotRun) {
    const std::string tooLong = "Chunk duration must be between 1 and 10 seconds of 16 kHz audio";
    struct Case {
        float chunk, overlap;
        int sampleRate;
        std::string text;
    };
    // The configuration's own rules, then the ones of each call's sample rate.
    const Case cases[] = {
        {0.4f, 0, 16000, tooLong},
        {std::nanf(""), 0, 16000, tooLong},
        {10, INFINITY, 16000, "Chunk overlap must be a finite number of seconds"},
        {10, 10, 16000, "Chunk overlap must be shorter than the chunk"},
        {11, 0, 16000, tooLong},
        {10, 0, 32000, tooLong},
        {10, 0, 0, tooLong},
    };
    for (const auto& c : cases) {
        DiarizerConfig config;
        config.chunkDuration = c.chunk;
        config.chunkOverlap = c.overlap;
        auto m = ready(config, speakerZero(0, 589));
        try {
            m->diarize(std::vector<float>(16000, 0.1f), c.sampleRate);
            ADD_FAILURE() << c.chunk << "/" << c.overlap << "@" << c.sampleRate;
        } catch (const DiarizerError& e) {
            EXPECT_EQ(e.errorCase(), DiarizerError::Case::processingFailed) << c.chunk << "/" << c.overlap;
            EXPECT_EQ(e.text(), c.text) << c.chunk << "/" << c.overlap << "@" << c.sampleRate;
        }
    }
    // A 20 s chunk holds the model's window at 8 kHz.
    DiarizerConfig twenty;
    twenty.chunkDuration = 20;
    EXPECT_NO_THROW(ready(twenty, speakerZero(0, 589))->diarize(std::vector<float>(8000, 0.1f), 8000));
}

TEST_F(DiarizerManagerTest, ActivityAndTurnLengthThresholds) {
    struct Case {
        int from, to;
        bool speaker;
        std::size_t turns;
    };
    // 10 frames is not more than minActiveFramesCount; 11 is offered (the database, with its
    // 0.1 s minimum here, takes it). With a known voice, turns of 59 frames (0.995625 s) are
    // dropped and 60 (1.0125 s) reported.
    DiarizerConfig lenient;
    lenient.minSpeechDuration = 0.1f;
    const std::pair<int, int> offered[] = {{0, 10}, {0, 11}};
    for (const auto& [from, to] : offered) {
        auto m = ready(lenient, speakerZero(from, to));
        m->diarize(std::vector<float>(160000, 0.1f));
        EXPECT_EQ(m->speakerManager().speakerCount(), to > 10 ? 1u : 0u) << to;
    }
    const Case cases[] = {{0, 59, true, 0}, {0, 60, true, 1}, {100, 589, true, 1}};
    for (const auto& c : cases) {
        auto m = ready(DiarizerConfig{}, speakerZero(c.from, c.to));
        m->initializeKnownSpeakers({std::make_shared<Speaker>("1", std::nullopt, voiceA(), 1.0f)});
        const auto result = m->diarize(std::vector<float>(160000, 0.1f));
        ASSERT_EQ(result.segments.size(), c.turns) << c.to;
        if (c.turns) {
            EXPECT_NEAR(result.segments[0].startTimeSeconds, c.from * frame, 1e-5);
            EXPECT_NEAR(result.segments[0].endTimeSeconds, c.to * frame, 1e-5);
        }
    }
}

TEST_F(DiarizerManagerTest, OverlapFramesStayOutOfTheMaskAndTurnsSortByStart) {
    // Speaker 1 alone in frames 300-400, speaker 0 in 100-400 (overlapping 300-400): both get
    // turns, speaker 1's starting later; the overlap does not count for speaker 0's mask.
    std::vector<int> classes(589, 0);
    for (int f = 100; f < 300; ++f) classes[static_cast<std::size_t>(f)] = 1;
    for (int f = 300; f < 400; ++f) classes[static_cast<std::size_t>(f)] = 4;
    for (int f = 400; f < 500; ++f) classes[static_cast<std::size_t>(f)] = 2;
    auto m = ready(DiarizerConfig{}, scoresFor(classes));
    const auto result = m->diarize(std::vector<float>(160000, 0.1f));
    ASSERT_EQ(result.segments.size(), 2u);
    EXPECT_NEAR(result.segments[0].startTimeSeconds, 100 * frame, 1e-5);
    EXPECT_NEAR(result.segments[0].endTimeSeconds, 400 * frame, 1e-5);
    EXPECT_NEAR(result.segments[1].startTimeSeconds, 300 * frame, 1e-5);
    // One voice answers for both: the same speaker.
    EXPECT_EQ(result.segments[0].speakerId, result.segments[1].speakerId);
    // Quality: activity 300 frames over a 300-frame turn, norm 5 -> 0.5.
    EXPECT_NEAR(result.segments[0].qualityScore, 0.5f, 1e-5);
}

TEST_F(DiarizerManagerTest, StatesAndDebugOutput) {
    DiarizerConfig config;
    config.debugMode = true;
    DiarizerManager m(config);
    EXPECT_FALSE(m.isAvailable());
    EXPECT_FLOAT_EQ(m.speakerManager().speakerThreshold, 0.84f);
    EXPECT_FLOAT_EQ(m.speakerManager().embeddingThreshold, 0.56f);
    try {
        m.diarize(std::vector<float>(16000, 0.1f));
        FAIL() << "diarized without models";
    } catch (const DiarizerError& e) {
        EXPECT_EQ(e.errorCase(), DiarizerError::Case::notInitialized);
    }
    m.initializeKnownSpeakers({std::make_shared<Speaker>("7", std::nullopt, voiceA(), 1.0f)});
    m.initialize(models(speakerZero(0, 589)));
    EXPECT_TRUE(m.isAvailable());

    const auto empty = m.diarize(std::vector<float>{});
    EXPECT_TRUE(empty.segments.empty());
    ASSERT_TRUE(empty.timings.has_value());
    EXPECT_DOUBLE_EQ(empty.timings->modelCompilationSeconds, 0.5);
    EXPECT_EQ(empty.timings->segmentationSeconds, 0);
    EXPECT_EQ(empty.timings->embeddingExtractionSeconds, 0);
    EXPECT_EQ(empty.timings->speakerClusteringSeconds, 0);
    EXPECT_EQ(empty.speakerDatabase->size(), 1u);   // the enrolled speaker

    const auto result = m.diarize(std::vector<float>(16000, 0.1f));
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0].speakerId, "7");

    // The extractor cleared by the caller: refused after the first segmentation.
    m.embeddingExtractor().reset();
    EXPECT_THROW(m.diarize(std::vector<float>(16000, 0.1f)), DiarizerError);
    m.cleanup();
    EXPECT_FALSE(m.isAvailable());
    EXPECT_THROW(m.diarize(std::vector<float>(16000, 0.1f)), DiarizerError);
    EXPECT_EQ(m.speakerManager().speakerCount(), 1u);
}

TEST_F(DiarizerManagerTest, EmbeddingsTheDatabaseRefusesLeaveNoTurns) {
    // A 255-value embedding (a model with a short output) and an all-zero one: no speaker, no turn.
    for (const auto& embedding : {std::vector<float>(255, 0.5f), std::vector<float>(256, 0.0f)}) {
        auto m = std::make_unique<DiarizerManager>(DiarizerConfig{});
        const auto tag = std::to_string(embedding.size());
        const std::string program =
            embedding.size() == 256 ? constantEmbedding(embedding)
                                    : diarizertest::program("tensor<fp32, [3, 160000]> waveform, tensor<fp32, [3, 589]> mask",
                                                            "            tensor<fp32, [3, 255]> embedding = slice_by_index(x = mask, begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([3, 255]))[name = string(\"embedding\")];\n",
                                                            "embedding");
        m->initialize(DiarizerModels{loadProgram(folder_.path(), "seg" + tag, constantSegmentation(speakerZero(0, 589))),
                                     loadProgram(folder_.path(), "emb" + tag, program), 0});
        EXPECT_TRUE(m->diarize(std::vector<float>(160000, 0.1f)).segments.empty()) << tag;
        EXPECT_EQ(m->speakerManager().speakerCount(), 0u) << tag;
    }
}

}  // namespace
}  // namespace sonaric
