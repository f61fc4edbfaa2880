// Whole streams through the small end-of-utterance models of tests/fixtures/streaming, run by
// our Core ML runtime, against the NumPy reference of the same networks.

#include "StreamingTestSupport.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Sonaric/ASR/AsrModelsError.hpp"
#include "Sonaric/Streaming/StreamingEouAsrManager.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace sonaric;
using namespace sonaric::testing;

namespace {

struct SizeCase {
    StreamingChunkSize size;
    const char* folder;
};
const SizeCase sizes[] = {{StreamingChunkSize::ms160, "160ms"}, {StreamingChunkSize::ms320, "320ms"}, {StreamingChunkSize::ms1600, "1600ms"}};

struct StreamRun {
    std::string text;
    std::vector<int> tokens;
    std::vector<int> eouAtChunk;
    std::vector<std::string> partials;
};

/// Streams the utterance in pieces of the given sizes (cycled) and finishes.
StreamRun stream(StreamingChunkSize size, const char* folder, const std::vector<std::size_t>& pieces) {
    StreamingEouAsrManager manager({}, size);
    manager.loadModels(streamingFixtures() / folder);
    StreamRun run;
    manager.setEouCallback([&](const std::string&) { run.eouAtChunk.push_back(manager.processedChunks() - 1); });
    manager.setPartialCallback([&](const std::string& text) { run.partials.push_back(text); });
    const auto audio = utteranceSamples();
    std::size_t at = 0;
    for (std::size_t i = 0; at < audio.size(); ++i) {
        const std::size_t n = std::min(pieces[i % pieces.size()], audio.size() - at);
        manager.process(floatBuffer(std::vector<float>(audio.begin() + at, audio.begin() + at + n)));
        at += n;
    }
    run.tokens = manager.accumulatedTokenIds();
    run.text = manager.finish();
    return run;
}

}  // namespace

TEST(EouFixtureModels, WholeStreamsMatchTheReferenceForEveryChunkSize) {
    const auto& reference = streamingReference();
    for (const auto& s : sizes) {
        const auto& expected = reference["chunkSizes"][s.folder];
        const StreamRun run = stream(s.size, s.folder, {1600});
        EXPECT_EQ(run.text, reference["sentence"].get<std::string>()) << s.folder;
        EXPECT_EQ(run.text, expected["text"].get<std::string>()) << s.folder;
        EXPECT_EQ(run.partials.size(), expected["partialCallbacks"].get<std::size_t>()) << s.folder;
        if (expected["eouConfirmedAtChunk"].is_null()) {
            EXPECT_TRUE(run.eouAtChunk.empty()) << s.folder;
        } else {
            // Exactly once, at the chunk where the debounce of 1280 ms of processed audio ends.
            EXPECT_EQ(run.eouAtChunk, std::vector<int>{expected["eouConfirmedAtChunk"].get<int>()}) << s.folder;
        }
    }
}

TEST(EouFixtureModels, PiecesOfRandomSizesGiveTheSameStream) {
    std::mt19937 random(16);
    std::uniform_int_distribution<std::size_t> sizeOf(1, 9000);
    std::vector<std::size_t> pieces(64);
    for (auto& p : pieces) p = sizeOf(random);
    const StreamRun whole = stream(StreamingChunkSize::ms160, "160ms", {1u << 30});
    const StreamRun pieced = stream(StreamingChunkSize::ms160, "160ms", pieces);
    EXPECT_EQ(pieced.tokens, whole.tokens);
    EXPECT_EQ(pieced.text, whole.text);
    EXPECT_EQ(pieced.eouAtChunk, whole.eouAtChunk);
    EXPECT_EQ(pieced.partials, whole.partials);
}

/// A fixture model that can be made to fail its next prediction.
class Faltering final : public PredictionModel {
public:
    explicit Faltering(std::shared_ptr<PredictionModel> inner, std::function<void()> before = {})
        : inner_(std::move(inner)), before_(std::move(before)) {}
    const coreml::MLModelDescription& modelDescription() const override { return inner_->modelDescription(); }
    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& input,
                                                          const coreml::MLPredictionOptions& options) override {
        if (before_) before_();
        if (failNext) {
            failNext = false;
            throw std::runtime_error("prediction failed");
        }
        return inner_->prediction(input, options);
    }
    bool failNext = false;

private:
    std::shared_ptr<PredictionModel> inner_;
    std::function<void()> before_;
};

TEST(EouFixtureModels, ChunksThatFailToDecodeRunAgainAndTheStreamStaysTheSame) {
    // The joint fails on the chunk's first decision, after the encoder has run; the chunk stays
    // buffered and runs again with the next call (twice in a row for one chunk).
    const auto folder = streamingFixtures() / "160ms";
    const auto load = [&](const char* name) { return PredictionModel::wrap(coreml::MLModel::load(folder / name, {})); };
    auto joint = std::make_shared<Faltering>(load("joint_decision.mlmodelc"));
    const std::vector<int> failingRuns = {3, 20, 21};   // run 21 is the retry of run 20
    int encoderRuns = 0;
    auto encoder = std::make_shared<Faltering>(load("streaming_encoder.mlmodelc"), [&] {
        if (std::find(failingRuns.begin(), failingRuns.end(), encoderRuns++) != failingRuns.end()) joint->failNext = true;
    });
    StreamingEouAsrManager manager({}, StreamingChunkSize::ms160);
    manager.installModels(encoder, load("decoder.mlmodelc"), joint, std::make_shared<Tokenizer>(folder / "vocab.json"));
    int failures = 0;
    const auto audio = utteranceSamples();
    for (std::size_t at = 0; at < audio.size(); at += 1280) {
        try {
            manager.process(std::vector<float>(audio.begin() + at, audio.begin() + std::min(audio.size(), at + 1280)));
        } catch (const std::runtime_error&) {
            ++failures;   // the chunk stays buffered for the next call
        }
    }
    EXPECT_EQ(failures, 3);
    EXPECT_EQ(manager.finish(), streamingReference()["sentence"].get<std::string>());
}

TEST(EouFixtureModels, ResetStartsTheSameUtteranceAfresh) {
    StreamingEouAsrManager manager({}, StreamingChunkSize::ms320);
    manager.loadModels(streamingFixtures() / "320ms");
    const auto audio = utteranceSamples();
    manager.process(audio);
    EXPECT_TRUE(manager.eouDetected());
    manager.reset();
    manager.process(audio);
    EXPECT_EQ(manager.finish(), streamingReference()["sentence"].get<std::string>());
}

TEST(EouFixtureModels, BrokenModelFoldersFailToLoadWithClearErrors) {
    const auto root = std::filesystem::temp_directory_path() / ("eou-broken-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    const auto copy = [&](const char* name) {
        std::filesystem::remove_all(root / name);
        std::filesystem::copy(streamingFixtures() / "160ms", root / name, std::filesystem::copy_options::recursive);
        return root / name;
    };
    // One model missing.
    const auto missing = copy("missing");
    std::filesystem::remove_all(missing / "joint_decision.mlmodelc");
    StreamingEouAsrManager a;
    EXPECT_THROW(a.loadModels(missing), coreml::MLModelError);
    EXPECT_THROW(a.process(std::vector<float>(2560, 0.0f)), std::exception);   // still unusable, no crash

    // The decoder's model where the encoder belongs: its inputs are named otherwise.
    const auto swapped = copy("swapped");
    std::filesystem::remove_all(swapped / "streaming_encoder.mlmodelc");
    std::filesystem::copy(swapped / "decoder.mlmodelc", swapped / "streaming_encoder.mlmodelc", std::filesystem::copy_options::recursive);
    StreamingEouAsrManager b;
    try {
        b.loadModels(swapped);
        ADD_FAILURE();
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to load ASR models: streaming_encoder.mlmodelc has no input 'audio_signal'");
    }

    // No vocabulary.
    const auto noVocabulary = copy("novocab");
    std::filesystem::remove(noVocabulary / "vocab.json");
    StreamingEouAsrManager c;
    EXPECT_ANY_THROW(c.loadModels(noVocabulary));
    std::filesystem::remove_all(root);
}
