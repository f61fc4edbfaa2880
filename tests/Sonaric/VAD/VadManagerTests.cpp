// The detector over the Silero-shaped fixture model (tools/vad-fixtures/make_vad_fixtures.py):
// a whole recording against the PyTorch reference, how chunks are fitted and fed, how outputs are
// found, and what bad input and a missing model give.

#include "Sonaric/Audio/AudioConverter.hpp"
#include "Sonaric/VAD/VadError.hpp"
#include "Sonaric/VAD/VadManager.hpp"
#include "tests/support/ModelStoreTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>

namespace sonaric {
namespace {

namespace fs = std::filesystem;

const fs::path fixtures = fs::path(MURMLY_TEST_FIXTURES_DIR) / "vad";
const std::string modelFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";

std::shared_ptr<coreml::MLModel> loadModel(const fs::path& folder) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    return coreml::MLModel::load(folder / modelFile, configuration);
}

const nlohmann::json& reference() {
    static const nlohmann::json json = [] {
        std::ifstream in(fixtures / "reference.json");
        return nlohmann::json::parse(in);
    }();
    return json;
}

std::vector<float> randomSamples(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, 0.2f);
    std::vector<float> samples(count);
    for (auto& s : samples) s = normal(generator);
    return samples;
}

void expectSameResult(const VadResult& actual, const VadResult& expected, const std::string& what) {
    EXPECT_EQ(actual.probability, expected.probability) << what;
    EXPECT_EQ(actual.isVoiceActive, expected.isVoiceActive) << what;
    EXPECT_EQ(actual.outputState, expected.outputState) << what;
}

void expectModelProcessingFailed(const std::function<void()>& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no error; expected " << text;
    } catch (const VadError& error) {
        EXPECT_EQ(error.errorCase(), VadError::Case::modelProcessingFailed);
        EXPECT_EQ(error.text(), text);
    }
}

class VadManagerTest : public testing::Test {
protected:
    static void SetUpTestSuite() { model_ = loadModel(fixtures); }
    static void TearDownTestSuite() { model_.reset(); }

    VadManager manager_{VadConfig::defaults(), model_};
    static inline std::shared_ptr<coreml::MLModel> model_;
};

TEST_F(VadManagerTest, WholeRecordingMatchesTheReference) {
    const fs::path audio = fixtures / reference()["audio"].get<std::string>();
    const auto results = manager_.process(audio);
    const auto& expected = reference()["probabilities"];
    ASSERT_EQ(results.size(), expected.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_NEAR(results[i].probability, expected[i].get<double>(), 1e-4) << "chunk " << i;
        EXPECT_EQ(results[i].isVoiceActive, results[i].probability >= 0.85f);
        EXPECT_GE(results[i].processingTime, 0.0);
    }
    // The state carried through all chunks.
    const auto& state = results.back().outputState;
    for (std::size_t j = 0; j < 128; ++j) {
        EXPECT_NEAR(state.hiddenState[j], reference()["finalHiddenState"][j].get<double>(), 1e-4) << j;
        EXPECT_NEAR(state.cellState[j], reference()["finalCellState"][j].get<double>(), 1e-4) << j;
    }

    const auto total = reference()["sampleCount"].get<std::int64_t>();
    const auto segments = manager_.segmentSpeech(results, total, VadSegmentationConfig::defaults());
    ASSERT_EQ(segments.size(), reference()["segments"].size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        EXPECT_DOUBLE_EQ(segments[i].startTime, reference()["segments"][i]["startTime"].get<double>());
        EXPECT_DOUBLE_EQ(segments[i].endTime, reference()["segments"][i]["endTime"].get<double>());
    }

    // Fed chunk by chunk, the same audio gives the same probabilities and the reference's events.
    const auto samples = AudioConverter().resampleAudioFile(audio);
    ASSERT_EQ(static_cast<std::int64_t>(samples.size()), total);
    auto stream = manager_.makeStreamState();
    std::vector<VadStreamEvent> events;
    for (std::size_t offset = 0, i = 0; offset < samples.size(); offset += 4096, ++i) {
        const auto chunk = std::span<const float>(samples).subspan(offset, std::min<std::size_t>(4096, samples.size() - offset));
        const auto step = manager_.processStreamingChunk(chunk, stream, VadSegmentationConfig::defaults(), false, 3);
        EXPECT_EQ(step.probability, results[i].probability) << "chunk " << i;
        if (step.event) events.push_back(*step.event);
        stream = step.state;
    }
    EXPECT_EQ(stream.processedSamples, total);
    ASSERT_EQ(events.size(), reference()["events"].size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& e = reference()["events"][i];
        EXPECT_EQ(events[i].isStart(), e["kind"] == "speechStart") << i;
        EXPECT_EQ(events[i].sampleIndex, e["sampleIndex"].get<std::int64_t>()) << i;
    }

    // The cut-out speech is the samples of each segment.
    const auto pieces = manager_.segmentSpeechAudio(samples, VadSegmentationConfig::defaults());
    ASSERT_EQ(pieces.size(), segments.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto start = segments[i].startSample(16000);
        ASSERT_EQ(static_cast<std::int64_t>(pieces[i].size()), segments[i].endSample(16000) - start);
        EXPECT_TRUE(std::equal(pieces[i].begin(), pieces[i].end(), samples.begin() + start)) << i;
    }
}

TEST_F(VadManagerTest, ChunksAreFittedToFullLengthAfterTheirContext) {
    const auto samples = randomSamples(5000, 7);
    const std::span<const float> all(samples);

    // 4097 samples: the second chunk is its one sample repeated 4096 times.
    const auto results = manager_.process(all.first(4097));
    ASSERT_EQ(results.size(), 2u);
    expectSameResult(results[0], manager_.processChunk(all.first(4096), VadState::initial()), "first chunk");
    expectSameResult(results[0], manager_.processChunk(all.first(4096)), "absent state");
    const std::vector<float> repeated(4096, samples[4096]);
    expectSameResult(results[1], manager_.processChunk(repeated, results[0].outputState), "padded chunk");
    EXPECT_EQ(results[1].outputState.context, std::vector<float>(64, samples[4096]));

    // A longer chunk is cut to its first 4096; its context is samples 4032 to 4095.
    const auto cut = manager_.processChunk(all);
    expectSameResult(cut, results[0], "cut chunk");
    EXPECT_EQ(cut.outputState.context, std::vector<float>(samples.begin() + 4032, samples.begin() + 4096));

    // An empty chunk is silence.
    expectSameResult(manager_.processChunk({}), manager_.processChunk(std::vector<float>(4096, 0.0f)), "empty chunk");
}

TEST_F(VadManagerTest, BuffersAreConvertedToMonoFirst) {
    // Stereo at 16 kHz: the left channel carries the audio, the right one silence.
    const auto samples = randomSamples(6000, 13);
    auto buffer = audio::AudioPCMBuffer::make(*audio::AudioFormat::makeStandard(16000, 2), 6000);
    ASSERT_TRUE(buffer);
    buffer->setFrameLength(6000);
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    std::fill_n(buffer->floatChannelData()[1], 6000, 0.0f);
    const auto results = manager_.process(*buffer);
    const auto expected = manager_.process(AudioConverter().resampleBuffer(*buffer));
    ASSERT_EQ(results.size(), 2u);
    for (std::size_t i = 0; i < results.size(); ++i) expectSameResult(results[i], expected[i], "chunk " + std::to_string(i));
    EXPECT_NE(results[0].probability, manager_.process(samples)[0].probability) << "the channels were not mixed";
}

TEST_F(VadManagerTest, ShortStateArraysFillOnlyTheirPositions) {
    const auto chunk = randomSamples(4096, 11);
    const VadState shortState{{0.5f, -0.25f, 0.75f}, {0.1f}, std::vector<float>(10, 0.2f)};
    VadState padded = VadState::initial();
    std::copy(shortState.hiddenState.begin(), shortState.hiddenState.end(), padded.hiddenState.begin());
    padded.cellState[0] = 0.1f;
    std::fill_n(padded.context.begin(), 10, 0.2f);
    const auto fromShort = manager_.processChunk(chunk, shortState);
    expectSameResult(fromShort, manager_.processChunk(chunk, padded), "short state");
    EXPECT_NE(fromShort.outputState, manager_.processChunk(chunk).outputState) << "the state must reach the model";
}

TEST_F(VadManagerTest, OutputsAreFoundByNameOrByLowerCaseContainment) {
    VadManager renamed(VadConfig::defaults(), loadModel(fixtures / "variants" / "renamed-output"));
    // This model reports the mean magnitude of its input: 64 zeros of context, then 4096 × 0.5.
    const auto result = renamed.processChunk(std::vector<float>(4096, 0.5f));
    EXPECT_NEAR(result.probability, 0.5 * 4096 / 4160, 1e-6);
    EXPECT_EQ(result.outputState.hiddenState, std::vector<float>(128, 1.0f));

    VadManager missing(VadConfig::defaults(), loadModel(fixtures / "variants" / "missing-cell-state"));
    const std::vector<float> chunk(4096, 0.1f);
    expectModelProcessingFailed([&] { missing.processChunk(chunk); }, "Model processing failed: No new cell state output");
    expectModelProcessingFailed([&] { missing.process(chunk); }, "Model processing failed: No new cell state output");
}

TEST_F(VadManagerTest, NonFiniteSamplesAreRefused) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
        auto samples = randomSamples(6000, 3);
        samples[5000] = bad;
        expectModelProcessingFailed([&] { manager_.process(samples); },
                                    "audio holds a sample that is not a finite number");
        auto stream = manager_.makeStreamState();
        const std::vector<float> chunk(4096, bad);
        expectModelProcessingFailed([&] { manager_.processStreamingChunk(chunk, stream, {}, true, 2); },
                                    "audio holds a sample that is not a finite number");
    }
    // The manager is still usable.
    EXPECT_EQ(manager_.process(randomSamples(100, 5)).size(), 1u);
}

TEST_F(VadManagerTest, UnreadableOrEmptyAudioFiles) {
    test::TemporaryFolder folder;
    EXPECT_ANY_THROW(manager_.process(folder.path() / "missing.wav"));
    test::writeFile(folder.path() / "garbage.wav", "RIFF????WAVEnot really");
    EXPECT_ANY_THROW(manager_.process(folder.path() / "garbage.wav"));

    // A valid 16 kHz WAV file without frames has no chunks.
    std::string header = "RIFF";
    const auto put32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) header += static_cast<char>((v >> (8 * i)) & 0xff); };
    const auto put16 = [&](std::uint16_t v) { header += static_cast<char>(v & 0xff); header += static_cast<char>(v >> 8); };
    put32(36);
    header += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(1);
    put32(16000);
    put32(32000);
    put16(2);
    put16(16);
    header += "data";
    put32(0);
    test::writeFile(folder.path() / "empty.wav", header);
    EXPECT_TRUE(manager_.process(folder.path() / "empty.wav").empty());
}

TEST(VadManagerWithoutModelTest, EveryChunkFailsWithNotInitialized) {
    VadManager manager(VadConfig::defaults(), nullptr);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_TRUE(manager.process(std::vector<float>{}).empty());
    EXPECT_TRUE(manager.segmentSpeech(std::vector<float>{}, VadSegmentationConfig::defaults()).empty());
    const std::vector<float> one{0.5f};
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { manager.process(one); }, [&] { manager.processChunk(one); },
             [&] { manager.processStreamingChunk(one, manager.makeStreamState(), {}, false, 0); }}) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const VadError& error) {
            EXPECT_EQ(error.errorCase(), VadError::Case::notInitialized);
            EXPECT_STREQ(error.what(), "VAD system not initialized");
        }
    }
    VadConfig config;
    config.defaultThreshold = 0.5f;
    EXPECT_EQ(VadManager(config, nullptr).currentConfig(), config);
}

}  // namespace
}  // namespace sonaric
