// The detector on the real Silero VAD v6 network (converted by tools/silero-vad/convert.py) over
// espeak-ng speech with pauses and a noise-only stretch (tools/silero-vad/make_recording.py):
// chunk by chunk the probabilities and the final LSTM state of onnxruntime running the original
// ONNX network (tools/silero-vad/make-reference.mjs), on whichever product path the process runs,
// and speech segments and events that cover the spoken sentences and leave the noise out.

#include "Platform/Compute/PrecisionRule.hpp"
#include "Sonaric/Audio/AudioConverter.hpp"
#include "Sonaric/VAD/VadManager.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace sonaric {
namespace {

namespace fs = std::filesystem;

const fs::path realFixtures = fs::path(MURMLY_TEST_FIXTURES_DIR) / "vad-real";

nlohmann::json readFixtureJson(const fs::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

class VadRealModelTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        model_ = coreml::MLModel::load(realFixtures / "silero-vad-unified-256ms-v6.0.0.mlmodelc", configuration);
        reference_ = readFixtureJson(realFixtures / "reference.json");
        sentences_ = readFixtureJson(realFixtures / "sentences.json");
    }
    static void TearDownTestSuite() { model_.reset(); }

    VadManager manager_{VadConfig::defaults(), model_};
    static inline std::shared_ptr<coreml::MLModel> model_;
    static inline nlohmann::json reference_, sentences_;
};

TEST_F(VadRealModelTest, ChunksMatchOnnxRuntimeOnTheOriginalNetwork) {
    if (compute::reducedPrecisionForModel(310'000)) {
        // Only MURMLY_COMPUTE_REDUCED_EVERY_MODEL=1 puts a model this small on reduced precision, to measure
        // what it costs: here up to 1.4e-3 in probability and 0.16 in the cell state with BF16
        // products, more with int8.
        GTEST_SKIP() << "reduced precision for every model: outside the detector's budget by design";
    }
    const auto results = manager_.process(realFixtures / reference_["audio"].get<std::string>());
    const auto& expected = reference_["probabilities"];
    ASSERT_EQ(results.size(), expected.size());
    double worst = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_NEAR(results[i].probability, expected[i].get<double>(), 1e-3) << "chunk " << i;
        worst = std::max(worst, std::abs(results[i].probability - expected[i].get<double>()));
    }
    // The state after 74 chunks, 592 steps of the LSTM: any error of the product path compounds
    // here first.
    const auto& state = results.back().outputState;
    double worstState = 0;
    for (std::size_t j = 0; j < 128; ++j) {
        EXPECT_NEAR(state.hiddenState[j], reference_["finalHiddenState"][j].get<double>(), 1e-3) << j;
        EXPECT_NEAR(state.cellState[j], reference_["finalCellState"][j].get<double>(), 1e-3) << j;
        worstState = std::max({worstState, std::abs(state.hiddenState[j] - reference_["finalHiddenState"][j].get<double>()),
                               std::abs(state.cellState[j] - reference_["finalCellState"][j].get<double>())});
    }
    RecordProperty("worstProbabilityError", std::to_string(worst));
    RecordProperty("worstStateError", std::to_string(worstState));
}

TEST_F(VadRealModelTest, SegmentsCoverTheSpokenSentencesAndNotTheNoise) {
    const auto samples = AudioConverter().resampleAudioFile(realFixtures / sentences_["audio"].get<std::string>());
    const auto results = manager_.process(samples);
    const auto segments = manager_.segmentSpeech(results, static_cast<std::int64_t>(samples.size()), VadSegmentationConfig::defaults());
    const auto& sentences = sentences_["sentences"];
    ASSERT_EQ(segments.size(), sentences.size());
    const double noiseStart = sentences_["noiseOnly"]["startTime"].get<double>();
    const double noiseEnd = sentences_["noiseOnly"]["endTime"].get<double>();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const double start = sentences[i]["startTime"].get<double>(), end = sentences[i]["endTime"].get<double>();
        // Each segment holds its whole sentence and little more: a chunk and the padding at most
        // before it, and after it two chunks (the network's state lets the last word ring on
        // for one) and the padding.
        EXPECT_LE(segments[i].startTime, start) << i;
        EXPECT_GE(segments[i].endTime, end) << i;
        EXPECT_GT(segments[i].startTime, start - 0.256 - 0.1 - 1e-9) << i;
        EXPECT_LT(segments[i].endTime, end + 2 * 0.256 + 0.1 + 1e-9) << i;
        EXPECT_TRUE(segments[i].endTime <= noiseStart || segments[i].startTime >= noiseEnd) << i;
    }

    // Fed as a stream, the detector starts and ends speech once per sentence, around it.
    auto stream = manager_.makeStreamState();
    std::vector<VadStreamEvent> events;
    for (std::size_t offset = 0; offset < samples.size(); offset += 4096) {
        const auto chunk = std::span<const float>(samples).subspan(offset, std::min<std::size_t>(4096, samples.size() - offset));
        const auto step = manager_.processStreamingChunk(chunk, stream, VadSegmentationConfig::defaults(), false, 3);
        if (step.event) events.push_back(*step.event);
        stream = step.state;
    }
    ASSERT_EQ(events.size(), 2 * sentences.size());
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        EXPECT_TRUE(events[2 * i].isStart()) << i;
        EXPECT_FALSE(events[2 * i + 1].isStart()) << i;
        EXPECT_LE(events[2 * i].sampleIndex, sentences[i]["startTime"].get<double>() * 16000) << i;
        EXPECT_GE(events[2 * i + 1].sampleIndex, sentences[i]["endTime"].get<double>() * 16000 - 4096) << i;
    }
}

}  // namespace
}  // namespace sonaric
