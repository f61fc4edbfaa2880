#include "Sonaric/OfflineDiarizer/OfflineSegmentationProcessor.hpp"

#include "Sonaric/Audio/ArrayAudioSampleSource.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"
#include "tests/Sonaric/Diarizer/DiarizerTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace sonaric {
namespace {

const std::filesystem::path fixtures = MURMLY_TEST_FIXTURES_DIR "/offline-diarizer";

std::vector<float> testAudio(int64_t count) {
    std::vector<float> audio(static_cast<size_t>(count));
    for (int64_t t = 0; t < count; ++t) {
        const double x = static_cast<double>(t);
        audio[static_cast<size_t>(t)] = static_cast<float>(0.5 * std::sin(2 * M_PI * 300 * x / 16000) *
                                                           (1 + 0.9 * std::sin(2 * M_PI * x / 50000)));
    }
    return audio;
}

// 33 windows: a batch of 32 and a remainder of 1, the last windows zero-padded past the end;
// decoded log-probabilities and speaker weights as numpy computes them for a swelling tone of
// the first fixture speaker.
TEST(OfflineSegmentationProcessorTest, WindowsBatchesAndDecodingMatchTheReference) {
    std::ifstream file(fixtures / "segmentation-reference.json");
    const auto reference = nlohmann::json::parse(file);
    const ArrayAudioSampleSource source(testAudio(reference["totalSamples"].get<int64_t>()));
    const auto model = coreml::MLModel::load(fixtures / "Segmentation.mlmodelc");
    std::vector<int64_t> delivered;
    OfflineSegmentationProcessor processor;
    const auto output = processor.process(source, *model, OfflineDiarizerConfig::defaultConfig(),
                                          [&](const SegmentationChunk& chunk) {
                                              delivered.push_back(chunk.chunkIndex);
                                              return chunk.chunkIndex == 2;  // no more after the third
                                          });
    EXPECT_EQ(delivered, (std::vector<int64_t>{0, 1, 2}));
    ASSERT_EQ(output.numChunks, 33);
    EXPECT_EQ(output.numFrames, 589);
    EXPECT_EQ(output.numSpeakers, 3);
    EXPECT_DOUBLE_EQ(output.frameDuration, 10.0 / 589);
    EXPECT_EQ(output.chunkOffsets, reference["offsets"].get<std::vector<double>>());
    for (size_t c = 0; c < 33; ++c) {
        const auto& expected = reference["chunks"][c];
        for (size_t s = 0; s < 3; ++s) {
            double sum = 0;
            for (const auto& frame : output.speakerWeights[c]) sum += frame[s];
            EXPECT_NEAR(sum, expected["weightSums"][s].get<double>(), 0.05) << c << "," << s;
        }
        for (size_t k = 0; k < 7; ++k) {
            // Probabilities rather than their logarithms: the model floors tiny ones near e^-69.
            EXPECT_NEAR(std::exp(output.logProbs[c][100][k]), std::exp(expected["frame100"][k].get<double>()), 1e-4)
                << c << "," << k;
        }
    }
}

TEST(OfflineSegmentationProcessorTest, PowersetDecodingAndEmptyInput) {
    // Class 4 (speakers 0 and 1) certain: weights [1, 1, 0]; uniform scores split the mass.
    std::vector<float> logProbs, weights;
    const float certain[7] = {-50, -50, -50, -50, 50, -50, -50};
    OfflineSegmentationProcessor::decodeFrame(certain, 7, logProbs, weights);
    EXPECT_NEAR(weights[0], 1.0f, 1e-6);
    EXPECT_NEAR(weights[1], 1.0f, 1e-6);
    EXPECT_NEAR(weights[2], 0.0f, 1e-6);
    EXPECT_NEAR(logProbs[4], 0.0f, 1e-6);
    const float uniform[7] = {};
    OfflineSegmentationProcessor::decodeFrame(uniform, 7, logProbs, weights);
    for (float w : weights) EXPECT_NEAR(w, 3.0f / 7.0f, 1e-6);
    EXPECT_NEAR(logProbs[0], -std::log(7.0f), 1e-6);

    const ArrayAudioSampleSource empty(std::vector<float>{});
    const auto model = coreml::MLModel::load(fixtures / "Segmentation.mlmodelc");
    OfflineSegmentationProcessor processor;
    try {
        processor.process(empty, *model, OfflineDiarizerConfig::defaultConfig());
        ADD_FAILURE();
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::noSpeechDetected);
    }
}

// A window of 100 samples is padded to 112 in the aligned input array: every window of a batch
// must reach the model as it does alone. The model's scores are the window's first 98 samples.
TEST(OfflineSegmentationProcessorTest, WindowsOfAnyLengthKeepTheirRowsInABatch) {
    const auto echo = [](int rows) {
        const std::string n = std::to_string(rows);
        return diarizertest::program(
            "tensor<fp32, [" + n + ", 1, 100]> audio",
            "            tensor<fp32, [" + n + ", 1, 98]> head = slice_by_index(x = audio, begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([" + n + ", 1, 98]))[name = string(\"head\")];\n"
            "            tensor<fp32, [" + n + ", 14, 7]> segments = reshape(x = head, shape = tensor<int32, [3]>([" + n + ", 14, 7]))[name = string(\"segments\")];\n",
            "segments");
    };
    const auto folder = std::filesystem::temp_directory_path() / ("offline-segmentation-rows-" + std::to_string(::getpid()));
    test::writeModel(folder, "three.mlmodelc", echo(3));
    test::writeModel(folder, "one.mlmodelc", echo(1));
    const auto batched = coreml::MLModel::load(folder / "three.mlmodelc");
    const auto single = coreml::MLModel::load(folder / "one.mlmodelc");
    std::filesystem::remove_all(folder);

    auto config = OfflineDiarizerConfig::defaultConfig();
    config.segmentation.sampleRate = 100;
    config.segmentation.windowDurationSeconds = 1.0;
    config.segmentation.stepRatio = 0.5;
    ASSERT_EQ(config.samplesPerWindow(), 100);
    std::vector<float> audio(150);
    for (size_t t = 0; t < audio.size(); ++t) audio[t] = static_cast<float>(std::sin(0.37 * static_cast<double>(t)) * 3.0);
    const auto output = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(audio), *batched, config);
    ASSERT_EQ(output.numChunks, 3);

    auto alone = config;
    alone.segmentation.stepRatio = 1.0;
    for (size_t w = 0; w < 3; ++w) {
        std::vector<float> window(audio.begin() + static_cast<std::ptrdiff_t>(50 * w), audio.end());
        window.resize(100, 0.0f);
        const auto expected = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(window), *single, alone);
        ASSERT_EQ(expected.numChunks, 1);
        EXPECT_EQ(output.logProbs[w], expected.logProbs[0]) << "window " << w;
        EXPECT_EQ(output.speakerWeights[w], expected.speakerWeights[0]) << "window " << w;
    }
}

TEST(OfflineSegmentationProcessorTest, AModelWithoutArrayOutputIsReported) {
    // The projection model has no "audio" input: the prediction itself fails and is passed on.
    const ArrayAudioSampleSource source(std::vector<float>(1000, 0.1f));
    const auto model = coreml::MLModel::load(fixtures / "PldaRho.mlmodelc");
    OfflineSegmentationProcessor processor;
    EXPECT_ANY_THROW(processor.process(source, *model, OfflineDiarizerConfig::defaultConfig()));
}

}  // namespace
}  // namespace sonaric
