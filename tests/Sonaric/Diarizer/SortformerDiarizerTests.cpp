// The Sortformer model record, the diarizer's streaming and whole-recording runs on the fixture
// models (tools/sortformer-fixtures/generate.py), compared with the independent reference run.

#include "SortformerTestSupport.hpp"
#include "Sonaric/Diarizer/SortformerDiarizer.hpp"
#include "Sonaric/Diarizer/SortformerError.hpp"
#include "Sonaric/Diarizer/SortformerFeatureLoader.hpp"
#include "Sonaric/Diarizer/SortformerStateUpdater.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>

namespace sonaric {
namespace {

namespace fs = std::filesystem;
using namespace sortformertest;

constexpr std::size_t D = 512;

void expectSignatures(const std::vector<double>& actual, const nlohmann::json& expected, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t k = 0; k < actual.size(); ++k) {
        const double want = expected[k].get<double>();
        ASSERT_NEAR(actual[k], want, 2e-3 * std::max(1.0, std::abs(want))) << what << " row " << k;
    }
}

struct Span {
    int speaker, start, end;
};

std::vector<Span> spans(const SortformerTimeline& timeline) {
    std::vector<Span> out;
    for (const auto& list : timeline.segments())
        for (const auto& s : list) out.push_back({s.speakerIndex, s.startFrame, s.endFrame});
    std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) {
        return std::tie(a.start, a.speaker) < std::tie(b.start, b.speaker);
    });
    return out;
}

void expectWithinOneFrame(const std::vector<Span>& actual, const std::vector<Span>& expected, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t k = 0; k < actual.size(); ++k) {
        EXPECT_EQ(actual[k].speaker, expected[k].speaker) << what << " segment " << k;
        EXPECT_LE(std::abs(actual[k].start - expected[k].start), 1) << what << " segment " << k;
        EXPECT_LE(std::abs(actual[k].end - expected[k].end), 1) << what << " segment " << k;
    }
}

std::vector<Span> referenceSpans(const nlohmann::json& preset) {
    std::vector<Span> out;
    for (const auto& s : preset["segments"]) out.push_back({s[0].get<int>(), s[1].get<int>(), s[2].get<int>()});
    return out;
}

std::unique_ptr<SortformerDiarizer> diarizer(const Preset& preset) {
    auto d = std::make_unique<SortformerDiarizer>(preset.config);
    d->initialize(fixtureModels(preset.name, preset.config));
    return d;
}

TEST(SortformerModelsTest, InputsArePaddedAndOutputsRead) {
    const auto config = SortformerConfig::defaults();
    const auto models = fixtureModels("SortformerV2", config);
    ASSERT_EQ(models.chunkArray->shape(), (std::vector<std::int64_t>{1, 112, 128}));
    ASSERT_EQ(models.spkcacheArray->shape(), (std::vector<std::int64_t>{1, 188, 512}));
    ASSERT_EQ(models.fifoArray->shape(), (std::vector<std::int64_t>{1, 40, 512}));
    models.chunkArray->fill(7);
    models.spkcacheArray->fill(7);
    models.fifoArray->fill(7);
    const std::vector<float> window(104 * 128, -3.0f);
    const std::vector<float> cache(30 * D, 0.5f);
    const auto out = models.runMainModel(window, 104, cache, 30, {}, 0);
    EXPECT_EQ((*models.chunkArray)[103 * 128 + 127], -3.0);
    for (std::int64_t k = 104 * 128; k < 112 * 128; ++k) ASSERT_EQ((*models.chunkArray)[k], 0.0) << k;
    EXPECT_EQ((*models.spkcacheArray)[29 * 512 + 511], 0.5);
    for (std::int64_t k = 30 * 512; k < 188 * 512; k += 97) ASSERT_EQ((*models.spkcacheArray)[k], 0.0) << k;
    for (std::int64_t k = 0; k < 40 * 512; k += 89) ASSERT_EQ((*models.fifoArray)[k], 0.0) << k;
    EXPECT_EQ((*models.chunkLengthArray)[0], 104);
    EXPECT_EQ((*models.spkcacheLengthArray)[0], 30);
    EXPECT_EQ((*models.fifoLengthArray)[0], 0);
    EXPECT_EQ(out.chunkLength, 13);
    EXPECT_EQ(out.predictions.size(), 4u * (188 + 40 + 14));
    EXPECT_EQ(out.chunkEmbeddings.size(), 14 * D);

    // Half-precision embeddings arrive widened to float.
    const auto low = fixtureModels("SortformerNvidiaLowV2", SortformerConfig::nvidiaLowLatency());
    const auto half = low.runMainModel(window, 104, cache, 30, {}, 0);
    ASSERT_EQ(half.chunkEmbeddings.size(), 14 * D);
    for (std::size_t k = 0; k < 13 * D; ++k) {
        ASSERT_NEAR(half.chunkEmbeddings[k], out.chunkEmbeddings[k], 2e-3 * std::max(1.0f, std::abs(out.chunkEmbeddings[k])));
    }
}

TEST(SortformerModelsTest, MissingOutputsAreInferenceFailures) {
    struct Case {
        const char* output;
        const char* text;
    };
    for (const auto& c : {Case{"speaker_preds", "Missing model outputs"},
                          Case{"chunk_pre_encoder_lengths_out", "Missing model outputs"},
                          Case{"chunk_pre_encoder_embs_out", "Missing chunk_pre_encoder_embs_out"}}) {
        test::TemporaryFolder temporary;
        fs::copy(fixtureFolder() / "SortformerV2.mlmodelc", temporary.path() / "SortformerV2.mlmodelc",
                 fs::copy_options::recursive);
        const fs::path program = temporary.path() / "SortformerV2.mlmodelc" / "model.mil";
        std::string text = test::readFile(program);
        // Rename the output everywhere it is produced and returned.
        for (auto at = text.find(c.output); at != std::string::npos; at = text.find(c.output, at + 1)) {
            const auto end = at + std::string(c.output).size();
            if (end < text.size() && (text[end] == ' ' || text[end] == ',' || text[end] == ')' || text[end] == '"')) {
                text.insert(end, "_x");
            }
        }
        test::writeFile(program, text);
        const auto models = fixtureModels("SortformerV2", SortformerConfig::defaults(), temporary.path());
        try {
            models.runMainModel(std::vector<float>(112 * 128, -3.0f), 112, {}, 0, {}, 0);
            ADD_FAILURE() << c.output;
        } catch (const SortformerError& e) {
            EXPECT_EQ(e.errorCase(), SortformerErrorCase::inferenceFailed);
            EXPECT_EQ(e.text(), c.text);
        }
    }
}

TEST(SortformerReferenceTest, CacheAndFifoMatchTheReferenceAfterEveryWindow) {
    const auto config = SortformerConfig::defaults();
    const auto models = fixtureModels("SortformerV2", config);
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    SortformerFeatureLoader loader(config, recording());
    const auto& windows = reference()["presets"]["SortformerV2"]["windows"];
    std::size_t k = 0;
    while (auto window = loader.next()) {
        ASSERT_LT(k, windows.size());
        auto out = models.runMainModel(window->chunkFeatures, window->chunkLength, state.spkcache, state.spkcacheLength,
                                       state.fifo, state.fifoLength);
        out.chunkEmbeddings.resize(static_cast<std::size_t>(out.chunkLength) * D);
        updater.streamingUpdate(state, out.chunkEmbeddings, out.predictions, (window->leftOffset + 4) / 8,
                                (window->rightOffset + 7) / 8);
        const auto& want = windows[k];
        const std::string what = "window " + std::to_string(k);
        ASSERT_EQ(state.spkcacheLength, want["spkcacheLength"].get<int>()) << what;
        ASSERT_EQ(state.fifoLength, want["fifoLength"].get<int>()) << what;
        ASSERT_EQ(state.silenceFrameCount, want["silenceFrameCount"].get<int>()) << what;
        ASSERT_EQ(state.spkcachePreds.has_value(), want["hasSpkcachePreds"].get<bool>()) << what;
        expectSignatures(signatures(state.spkcache, state.spkcacheLength), want["spkcache"], what + " cache");
        expectSignatures(signatures(state.fifo, state.fifoLength), want["fifo"], what + " fifo");
        ++k;
    }
    EXPECT_EQ(k, windows.size());
}

TEST(SortformerReferenceTest, WholeRecordingsMatchTheReferenceForEveryPreset) {
    for (const auto& preset : presets()) {
        const auto& want = reference()["presets"][preset.name];
        auto d = diarizer(preset);
        std::vector<std::int64_t> processed;
        const auto samples = recording(want["playedTimes"].get<int>());
        const auto timeline = d->processComplete(samples, [&](std::int64_t done, std::int64_t total, int windows) {
            EXPECT_EQ(total, static_cast<std::int64_t>(samples.size()));
            EXPECT_EQ(windows, static_cast<int>(processed.size()) + 1);
            processed.push_back(done);
        });
        EXPECT_EQ(processed.size(), want["windows"].size()) << preset.name;
        EXPECT_TRUE(std::is_sorted(processed.begin(), processed.end()));
        EXPECT_EQ(timeline.numFrames(), want["totalFrames"].get<int>()) << preset.name;
        EXPECT_EQ(d->numFramesProcessed(), want["totalFrames"].get<int>());
        expectWithinOneFrame(spans(timeline), referenceSpans(want), preset.name);
        EXPECT_EQ(timeline.numTentative(), 0);
        const auto state = d->state();
        expectSignatures(signatures(state.spkcache, state.spkcacheLength), want["final"]["spkcache"],
                         std::string(preset.name) + " cache");
        expectSignatures(signatures(state.fifo, state.fifoLength), want["final"]["fifo"], std::string(preset.name) + " fifo");
        EXPECT_EQ(spans(d->timeline()).size(), spans(timeline).size());
    }
}

TEST(SortformerStreamingTest, RandomPiecesGiveTheWholeRunsSegments) {
    const Preset preset{"SortformerV2", SortformerConfig::defaults()};
    const auto samples = recording();
    auto whole = diarizer(preset);
    const auto expected = spans(whole->processComplete(samples));

    for (unsigned seed : {1u, 2u}) {
        auto streamed = diarizer(preset);
        std::mt19937 rng(seed);
        std::uniform_int_distribution<std::size_t> size(1, 12000);
        int reported = 0;
        for (std::size_t at = 0; at < samples.size();) {
            const std::size_t n = std::min(size(rng), samples.size() - at);
            if (const auto result = streamed->processSamples(std::span(samples).subspan(at, n))) {
                EXPECT_EQ(result->startFrame, reported);
                reported += result->frameCount;
            }
            at += n;
        }
        auto timeline = streamed->timeline();
        EXPECT_EQ(timeline.numFrames(), reported);
        // What the stream still holds as tentative is the whole run's tail.
        timeline.finalize();
        expectWithinOneFrame(spans(timeline), expected, "seed " + std::to_string(seed));
    }

    // All samples in one call: the same features and windows as the whole run, so the same state.
    auto once = diarizer(preset);
    const auto result = once->processSamples(samples);
    ASSERT_TRUE(result);
    const auto a = once->state();
    const auto b = whole->state();
    EXPECT_EQ(a.spkcache, b.spkcache);
    EXPECT_EQ(a.fifo, b.fifo);
    EXPECT_EQ(a.silenceFrameCount, b.silenceFrameCount);
    EXPECT_EQ(result->frameCount + result->tentativeFrameCount, whole->numFramesProcessed());
}

TEST(SortformerStreamingTest, WindowsFollowTheBufferedAudio) {
    const Preset preset{"SortformerV2", SortformerConfig::defaults()};
    auto d = diarizer(preset);
    const auto samples = recording();
    std::size_t at = 0;
    const auto feed = [&](std::size_t n) {
        auto result = d->processSamples(std::span(samples).subspan(at, n));
        at += n;
        return result;
    };
    // The first window needs 400 + 103 * 160 samples, of which 80 stay buffered; the second
    // needs 47 more mel frames: 7520 buffered samples.
    EXPECT_FALSE(feed(16879));
    auto first = feed(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->startFrame, 0);
    EXPECT_EQ(first->frameCount, 6);
    EXPECT_EQ(first->tentativeFrameCount, 7);
    EXPECT_FALSE(feed(7439));
    EXPECT_FALSE(d->process());
    EXPECT_EQ(d->timeline().numFrames(), 6);
    auto second = feed(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->startFrame, 6);
    EXPECT_EQ(second->frameCount, 6);
    // Three steady windows of 7680 samples in one call: one result.
    auto three = feed(3 * 7680);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->startFrame, 12);
    EXPECT_EQ(three->frameCount, 18);
    EXPECT_EQ(three->tentativeFrameCount, 7);
    // addAudio buffers; process runs what it allows.
    d->addAudio(std::span(samples).subspan(at, 7680));
    at += 7680;
    ASSERT_TRUE(d->process());
    EXPECT_EQ(d->numFramesProcessed(), 36);

    // A new stream keeps counting reported frames while the timeline starts again.
    d->reset();
    EXPECT_EQ(d->timeline().numFrames(), 0);
    at = 0;
    auto restarted = feed(16880);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->startFrame, 36);
    EXPECT_EQ(d->timeline().numFrames(), 6);
}

TEST(SortformerDiarizerTest, BadInputAndLifecycle) {
    SortformerDiarizer d;
    EXPECT_FALSE(d.isAvailable());
    const std::vector<float> second(16000, 0.01f);
    d.addAudio(second);   // buffering needs no model
    const auto expectCase = [](auto&& call, SortformerErrorCase want) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const SortformerError& e) {
            EXPECT_EQ(e.errorCase(), want) << e.what();
        }
    };
    expectCase([&] { d.process(); }, SortformerErrorCase::notInitialized);
    expectCase([&] { d.processSamples(second); }, SortformerErrorCase::notInitialized);
    expectCase([&] { d.processComplete(second); }, SortformerErrorCase::notInitialized);

    d.initialize(fixtureModels("SortformerV2", SortformerConfig::defaults()));
    EXPECT_TRUE(d.isAvailable());
    // Audio shorter than one window is no error: nothing to report.
    const auto empty = d.processComplete(second);
    EXPECT_EQ(empty.numFrames(), 0);
    EXPECT_EQ(d.numFramesProcessed(), 0);
    EXPECT_FALSE(d.processSamples(std::vector<float>(100, 0.0f)));

    // Samples that are not numbers are refused before they reach the buffers.
    auto broken = recording();
    broken.resize(20000);
    broken[1234] = std::numeric_limits<float>::quiet_NaN();
    expectCase([&] { d.processSamples(broken); }, SortformerErrorCase::invalidAudioData);
    broken[1234] = std::numeric_limits<float>::infinity();
    expectCase([&] { d.processComplete(broken); }, SortformerErrorCase::invalidAudioData);
    expectCase([&] { d.addAudio(broken); }, SortformerErrorCase::invalidAudioData);
    EXPECT_EQ(d.numFramesProcessed(), 0);

    // The progress callback cannot call back in: the lock is not re-entrant.
    int refused = 0;
    const auto timeline = d.processComplete(recording(), [&](std::int64_t, std::int64_t, int) {
        try {
            d.numFramesProcessed();
        } catch (const SortformerError& e) {
            EXPECT_EQ(e.errorCase(), SortformerErrorCase::invalidState);
            ++refused;
        }
    });
    EXPECT_EQ(refused, 50);
    EXPECT_GT(timeline.numFrames(), 0);
    EXPECT_GT(d.numFramesProcessed(), 0);

    d.cleanup();
    EXPECT_FALSE(d.isAvailable());
    expectCase([&] { d.process(); }, SortformerErrorCase::notInitialized);
}

TEST(SortformerDiarizerTest, CallsFromManyThreadsAreSerialised) {
    const Preset preset{"SortformerV2", SortformerConfig::defaults()};
    const auto samples = recording();
    constexpr std::size_t piece = 4000, pieces = 40;
    auto sequential = diarizer(preset);
    for (std::size_t k = 0; k < pieces; ++k) sequential->processSamples(std::span(samples).subspan(k * piece, piece));

    auto shared = diarizer(preset);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t k = static_cast<std::size_t>(t); k < pieces; k += 4) {
                shared->processSamples(std::span(samples).subspan(k * piece, piece));
                shared->timeline();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The pieces arrive in some order, but every sample is used once: the same number of frames.
    EXPECT_EQ(shared->numFramesProcessed(), sequential->numFramesProcessed());
    EXPECT_EQ(shared->timeline().numFrames(), sequential->timeline().numFrames());
}

TEST(SortformerDiarizerTest, DebugModePrintsTheWholeRunSummary) {
    auto config = SortformerConfig::defaults();
    config.debugMode = true;
    SortformerDiarizer d(config);
    d.initialize(fixtureModels("SortformerV2", config));
    testing::internal::CaptureStdout();
    d.processComplete(recording());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[DEBUG] Phase 2 complete: diarizerChunks=50, totalProbs=1228, totalFrames=307\n");
}

}  // namespace
}  // namespace sonaric
