// Whole streams through the sliding-window recogniser over the Parakeet-shaped fixture models
// (tests/fixtures/parakeet), run by our Core ML runtime.

#include "AsrTestSupport.hpp"
#include "StreamingTestSupport.hpp"

#include "Sonaric/Streaming/StreamingAsrError.hpp"
#include "Sonaric/Streaming/StreamingAsrManager.hpp"
#include "Sonaric/Streaming/StreamingAsrSession.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace sonaric;
using namespace sonaric::testing;

namespace {

class ParakeetStreaming : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TemporaryFolder();
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        models_ = new AsrModels(AsrModels::load(copyFixtureModels(folder_->path()), configuration));
        for (const auto& r : fixtureScores()["recordings"]) {
            if (r["name"] == "seventy_seconds") {
                auto all = synthesiseRecording(r);
                audio_ = new std::vector<float>(all.begin(), all.begin() + 30 * 16000);
            }
        }
    }
    static void TearDownTestSuite() {
        delete audio_;
        delete models_;
        delete folder_;
    }

    struct Stream {
        std::string text;
        std::vector<StreamingTranscriptionUpdate> updates;
    };

    /// The fixture's tones sit on the 80 ms frame grid of the whole recording, so its windows
    /// must start on that grid too: 9.6 s chunks with 2.56 s of context on either side (real
    /// models need no such alignment).
    static StreamingAsrConfig alignedConfig() { return {9.6, 1.0, 2.56, 2.56, 10.0, 0.8}; }

    /// Streams the 30 s in pieces of the given sizes (cycled).
    static Stream stream(const std::vector<std::size_t>& pieces) {
        StreamingAsrManager manager(alignedConfig());
        auto updates = manager.transcriptionUpdates();
        manager.start(*models_, AudioSource::microphone);
        std::size_t at = 0;
        for (std::size_t i = 0; at < audio_->size(); ++i) {
            const std::size_t n = std::min(pieces[i % pieces.size()], audio_->size() - at);
            manager.streamAudio(floatBuffer(std::vector<float>(audio_->begin() + at, audio_->begin() + at + n)));
            at += n;
        }
        Stream result;
        result.text = manager.finish();
        manager.cancel();
        for (auto& update : updates) result.updates.push_back(update);
        return result;
    }

    static TemporaryFolder* folder_;
    static AsrModels* models_;
    static std::vector<float>* audio_;
};

TemporaryFolder* ParakeetStreaming::folder_ = nullptr;
AsrModels* ParakeetStreaming::models_ = nullptr;
std::vector<float>* ParakeetStreaming::audio_ = nullptr;

}  // namespace

TEST_F(ParakeetStreaming, PiecesOfRandomSizesGiveTheSameUpdatesAsOnePiece) {
    std::mt19937 random(30);
    std::uniform_int_distribution<std::size_t> sizeOf(1, 24000);
    std::vector<std::size_t> pieces(97);
    for (auto& p : pieces) p = sizeOf(random);
    const Stream whole = stream({audio_->size()});
    const Stream pieced = stream(pieces);
    EXPECT_EQ(pieced.text, whole.text);
    ASSERT_EQ(pieced.updates.size(), whole.updates.size());
    for (std::size_t i = 0; i < whole.updates.size(); ++i) {
        EXPECT_EQ(pieced.updates[i].text, whole.updates[i].text) << i;
        EXPECT_EQ(pieced.updates[i].isConfirmed, whole.updates[i].isConfirmed) << i;
        EXPECT_EQ(pieced.updates[i].tokenIds, whole.updates[i].tokenIds) << i;
    }
    // Windows [0, 12.16 s), [7.04, 21.76), [16.64, 30) and the flush [26.24, 30).
    EXPECT_EQ(whole.updates.size(), 4u);
    // The recording's first sentence comes through whole; window seams may repeat a word.
    EXPECT_NE(whole.text.find("hello world. speech on this device is fast and private. the quick brown fox jumps over the lazy dog!"), std::string::npos);
}

TEST_F(ParakeetStreaming, AModelWithAWrongInputNameFailsEveryWindowAndTheStreamEndsCleanly) {
    // The prediction network where the encoder belongs: it loads, but no window can run.
    TemporaryFolder scratch;
    const auto folder = copyFixtureModels(scratch.path());
    std::filesystem::remove_all(folder / "Encoder.mlmodelc");
    std::filesystem::copy(folder / "Decoder.mlmodelc", folder / "Encoder.mlmodelc", std::filesystem::copy_options::recursive);
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    const AsrModels broken = AsrModels::load(folder, configuration);
    StreamingAsrManager manager(alignedConfig());
    auto updates = manager.transcriptionUpdates();
    manager.start(broken, AudioSource::microphone);
    ::testing::internal::CaptureStderr();
    manager.streamAudio(floatBuffer(*audio_));
    EXPECT_EQ(manager.finish(), "");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Model processing error: Model processing failed: "), std::string::npos) << log;
    manager.cancel();
    EXPECT_FALSE(updates.next());   // no window produced an update
}

TEST_F(ParakeetStreaming, WindowsLongerThanTheModelsTakeAreRejectedAtStart) {
    StreamingAsrManager manager(StreamingAsrConfig::makeDefault());   // 27 s windows
    try {
        manager.start(*models_, AudioSource::microphone);
        ADD_FAILURE();
    } catch (const StreamingAsrError& error) {
        EXPECT_EQ(error.errorCase(), StreamingAsrError::Case::invalidConfiguration);
    }
    EXPECT_EQ(manager.finish(), "");
}

TEST_F(ParakeetStreaming, SessionSharesOneModelLoadBetweenSources) {
    int loads = 0;
    StreamingAsrSession session([&] {
        ++loads;
        return std::optional<AsrModels>(*models_);
    });
    auto microphone = session.createStream(AudioSource::microphone, StreamingAsrConfig::streaming());
    auto again = session.createStream(AudioSource::microphone, StreamingAsrConfig::makeDefault());
    auto system = session.createStream(AudioSource::system, StreamingAsrConfig::streaming());
    EXPECT_EQ(microphone, again);   // the existing recogniser, its configuration unchanged
    EXPECT_EQ(again->config(), StreamingAsrConfig::streaming());
    EXPECT_NE(microphone, system);
    EXPECT_EQ(system->source(), AudioSource::system);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(session.activeStreams().size(), 2u);

    // Each source keeps its own decoder state: both transcribe the same audio alike.
    const std::vector<float> tenSeconds(audio_->begin(), audio_->begin() + 160000);
    microphone->streamAudio(floatBuffer(tenSeconds));
    system->streamAudio(floatBuffer(tenSeconds));
    const std::string micText = microphone->finish();
    EXPECT_FALSE(micText.empty());
    EXPECT_EQ(system->finish(), micText);

    session.removeStream(AudioSource::system);
    session.removeStream(AudioSource::system);   // nothing left: no change
    EXPECT_EQ(session.getStream(AudioSource::system), nullptr);
    EXPECT_EQ(session.getStream(AudioSource::microphone), microphone);
    session.cleanup();
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_FALSE(session.modelsLoaded());
    session.createStream(AudioSource::system, StreamingAsrConfig::streaming());
    EXPECT_EQ(loads, 2);   // models dropped by the clean-up are loaded again
    session.cleanup();
}

TEST(StreamingAsrSession, FailuresKeepNoRecogniser) {
    StreamingAsrSession empty([] { return std::optional<AsrModels>(); });
    try {
        empty.createStream(AudioSource::microphone, StreamingAsrConfig::streaming());
        ADD_FAILURE();
    } catch (const StreamingAsrError& error) {
        EXPECT_EQ(error.errorCase(), StreamingAsrError::Case::modelsNotLoaded);
    }
    StreamingAsrSession failing([]() -> std::optional<AsrModels> { throw std::runtime_error("hub unreachable"); });
    EXPECT_THROW(failing.initialize(), std::runtime_error);
    EXPECT_FALSE(failing.modelsLoaded());

    int starts = 0;
    StreamingAsrSession refusing([] { return std::optional<AsrModels>(AsrModels{}); },
                                 [&](StreamingAsrManager&, const AsrModels&, AudioSource) {
                                     if (++starts == 1) throw std::runtime_error("no decoder");
                                 });
    EXPECT_THROW(refusing.createStream(AudioSource::microphone, StreamingAsrConfig::streaming()), std::runtime_error);
    EXPECT_TRUE(refusing.activeStreams().empty());
    EXPECT_NE(refusing.createStream(AudioSource::microphone, StreamingAsrConfig::streaming()), nullptr);
    refusing.cleanup();
    refusing.cleanup();   // nothing to cancel
}
