// The recogniser manager over scripted stand-ins of the four networks: availability, padding of
// the window, result assembly, decoder-state flow between dictations, chunked long audio,
// progress, files, and the vocabulary-rescoring seam.

#include "AsrTestSupport.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Sonaric/ASR/ASRError.hpp"
#include "Sonaric/ASR/AsrManager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

namespace sonaric {
namespace {

using namespace sonaric::testing;

ASRError::Case errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ASRError& e) {
        return e.errorCase();
    }
    ADD_FAILURE() << "no ASRError";
    return ASRError::Case::unsupportedPlatform;
}

/// Samples whose values are their own positions (finite, and telling where a window starts).
std::vector<float> positions(std::size_t count) {
    std::vector<float> samples(count);
    std::iota(samples.begin(), samples.end(), 0.0f);
    return samples;
}

ScriptedJoint::Script tokensAt(std::map<int, Decision> decisions) {
    return [decisions](int frame, int) {
        const auto found = decisions.find(frame);
        return found == decisions.end() ? blank(1) : found->second;
    };
}

void writeWav(const std::filesystem::path& path, std::size_t samples) {
    audio::AudioFile file(path, audio::AudioFileType::wavFloat32, 16000, 1);
    auto buffer = audio::AudioPCMBuffer::make(*audio::AudioFormat::makeStandard(16000, 1), static_cast<audio::AudioFrameCount>(samples));
    std::fill_n(buffer->floatChannelData()[0], samples, 0.0f);
    buffer->setFrameLength(static_cast<audio::AudioFrameCount>(samples));
    file.write(*buffer);
}

class FakeBoosting final : public VocabularyBoosting {
public:
    explicit FakeBoosting(std::size_t terms) : terms_(terms) {}
    std::size_t termCount() const override { return terms_; }
    SpotResult spotKeywords(const std::vector<float>&) override {
        ++spotCalls;
        if (failSpotting) throw std::runtime_error("no CTC models");
        return {logProbs, 0.04};
    }
    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>&,
                                  const std::vector<std::vector<float>>&, double, float cbw, double margin, float minSimilarity) override {
        arguments = {cbw, static_cast<float>(margin), minSimilarity};
        return {transcript + " Murmly", {{"wold", "world", false}, {"marmly", "Murmly", true}, {"x", std::nullopt, true}}, modified};
    }
    std::vector<std::vector<float>> logProbs{{-0.1f}};
    bool failSpotting = false;
    bool modified = true;
    int spotCalls = 0;
    std::vector<float> arguments;

private:
    std::size_t terms_;
};

TEST(AsrManagerTest, IsAvailableOnlyWithInstalledModels) {
    FakeModelSet fakes(tokensAt({}));
    AsrManager manager;
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(errorOf([&] { manager.transcribe(std::vector<float>(20000), AudioSource::microphone); }), ASRError::Case::notInitialized);
    EXPECT_EQ(errorOf([&] { manager.transcribe(std::vector<float>(10), AudioSource::microphone); }), ASRError::Case::notInitialized);
    manager.initialize(fakes.models());
    EXPECT_TRUE(manager.isAvailable());
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(errorOf([&] { manager.resetDecoderState(); }), ASRError::Case::notInitialized);
    manager.initialize(fakes.models());
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(errorOf([&] { manager.transcribe(std::vector<float>(15999), AudioSource::microphone); }), ASRError::Case::invalidAudioData);
}

TEST(AsrManagerTest, BuffersAreConvertedFirstAndAnEmptyOneIsRefused) {
    FakeModelSet fakes(tokensAt({{2, token(1, 1)}}));
    AsrManager manager;
    manager.initialize(fakes.models());
    const auto format = *audio::AudioFormat::makeStandard(48000, 2);
    auto empty = audio::AudioPCMBuffer::make(format, 4800);
    EXPECT_EQ(errorOf([&] { manager.transcribe(*empty, AudioSource::microphone); }), ASRError::Case::invalidAudioData);
    auto stereo = audio::AudioPCMBuffer::make(format, 96000);
    for (int channel = 0; channel < 2; ++channel) std::fill_n(stereo->floatChannelData()[channel], 96000, 0.1f);
    stereo->setFrameLength(96000);
    EXPECT_EQ(manager.transcribe(*stereo, AudioSource::microphone).text, "Hel");
    EXPECT_EQ(fakes.preprocessor->audioLengths, std::vector<std::int64_t>{32000});
}

TEST(AsrManagerTest, PadsTheWindowAndCountsTheAudioInIt) {
    // n, the audio length handed to the preprocessor
    const std::vector<std::pair<std::size_t, std::int64_t>> cases{{16000, 16640}, {20000, 20480}, {239400, 239400}, {240000, 240000}};
    for (const auto& [n, audioLength] : cases) {
        FakeModelSet fakes(tokensAt({}));
        AsrManager manager;
        manager.initialize(fakes.models());
        const ASRResult result = manager.transcribe(std::vector<float>(n, 0.25f), AudioSource::microphone);
        EXPECT_EQ(fakes.preprocessor->audioLengths, std::vector<std::int64_t>{audioLength}) << n;
        EXPECT_EQ(fakes.preprocessor->windowLengths, std::vector<std::int64_t>{240000}) << n;
        EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(n) / 16000);
        // No tokens: empty text, confidence 0.1, timings present but empty.
        EXPECT_EQ(result.text, "");
        EXPECT_FLOAT_EQ(result.confidence, 0.1f);
        ASSERT_TRUE(result.tokenTimings);
        EXPECT_TRUE(result.tokenTimings->empty());
    }
}

TEST(AsrManagerTest, AssemblesTextTimingsAndConfidence) {
    FakeModelSet fakes(tokensAt({{2, token(1, 1, 0.95f)}, {3, token(2, 1, 0.05f)}, {5, token(3, 1, 0.6f)}, {7, token(77, 1, 0.4f)}}));
    AsrManager manager;
    manager.initialize(fakes.models());
    const ASRResult result = manager.transcribe(std::vector<float>(32000), AudioSource::microphone);
    EXPECT_EQ(result.text, "Hello world");
    EXPECT_FLOAT_EQ(result.confidence, 0.5f);
    const std::vector<TokenTiming> expected{{" Hel", 1, 0.16, 0.24, 0.95f},
                                            {"lo", 2, 0.24, 0.40, 0.05f},
                                            {" world", 3, 0.40, 0.56, 0.6f},
                                            {"token_77", 77, 0.56, 0.64, 0.4f}};
    ASSERT_TRUE(result.tokenTimings);
    ASSERT_EQ(result.tokenTimings->size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ((*result.tokenTimings)[k].token, expected[k].token);
        EXPECT_EQ((*result.tokenTimings)[k].tokenId, expected[k].tokenId);
        EXPECT_NEAR((*result.tokenTimings)[k].startTime, expected[k].startTime, 1e-12);
        EXPECT_NEAR((*result.tokenTimings)[k].endTime, expected[k].endTime, 1e-12);
    }

    // Low confidences are raised to 0.1; a text of empty pieces counts as empty.
    FakeModelSet low(tokensAt({{2, token(1, 1, 0.02f)}, {4, token(3, 1, 0.02f)}}));
    manager.initialize(low.models());
    EXPECT_FLOAT_EQ(manager.transcribe(std::vector<float>(32000), AudioSource::microphone).confidence, 0.1f);
    FakeModelSet empty(tokensAt({{2, token(4, 1, 0.9f)}}));
    manager.initialize(empty.models());
    const ASRResult emptyText = manager.transcribe(std::vector<float>(32000), AudioSource::microphone);
    EXPECT_EQ(emptyText.text, "");
    EXPECT_FLOAT_EQ(emptyText.confidence, 0.1f);
}

TEST(AsrManagerTest, TokenTimingsFollowTheFrames) {
    WindowRecognizer manager;
    FakeModelSet fakes(tokensAt({}));
    manager.install(fakes.models());
    struct Case {
        std::vector<int> ids, timestamps;
        std::vector<float> confidences;
        std::vector<int> durations;
        std::vector<std::tuple<int, double, double>> expected;  // id, start, end
    };
    const std::vector<Case> cases{
        {{1, 2, 3}, {3, 1, 1}, {0.1f, 0.2f, 0.3f}, {}, {{2, 0.08, 0.16}, {3, 0.08, 0.24}, {1, 0.24, 0.32}}},
        {{1, 2}, {3, 10}, {0.5f, 0.5f}, {2, 0}, {{1, 0.24, 0.40}, {2, 0.80, 0.88}}},
        {{1, 2}, {3, 10}, {0.5f, 0.5f}, {0, 0}, {{1, 0.24, 0.80}, {2, 0.80, 0.88}}},
        {{1, 2}, {3}, {0.5f, 0.5f}, {}, {}},
        {{}, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        const auto timings = manager.createTokenTimings(c.ids, c.timestamps, c.confidences, c.durations);
        ASSERT_EQ(timings.size(), c.expected.size());
        for (std::size_t k = 0; k < timings.size(); ++k) {
            EXPECT_EQ(timings[k].tokenId, std::get<0>(c.expected[k]));
            EXPECT_NEAR(timings[k].startTime, std::get<1>(c.expected[k]), 1e-12);
            EXPECT_NEAR(timings[k].endTime, std::get<2>(c.expected[k]), 1e-12);
        }
    }
    const auto [text, kept] = manager.convertTokensToText({1, 2, 99, 3}, manager.createTokenTimings({1, 2, 99, 3}, {0, 1, 2, 3}, {1, 1, 1, 1}, {}));
    EXPECT_EQ(text, "Hello world");
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[2].token, " world");
}

TEST(AsrManagerTest, EveryDictationStartsFromAFreshState) {
    const ScriptedJoint::Script script = tokensAt({{2, token(1, 1)}, {5, token(3, 1)}});
    FakeModelSet fakes(script);
    AsrManager manager;
    manager.initialize(fakes.models());
    const std::vector<float> audio(32000);
    const ASRResult first = manager.transcribe(audio, AudioSource::microphone);
    // Priming with the blank, the two tokens, then the re-initialisation of both states on token 0.
    EXPECT_EQ(fakes.decoder->tokens, (std::vector<int>{8192, 1, 3, 0, 0}));
    const ASRResult second = manager.transcribe(audio, AudioSource::system);
    EXPECT_EQ(second.text, first.text);
    for (AudioSource source : {AudioSource::microphone, AudioSource::system}) {
        const TdtDecoderState& state = manager.decoderState(source);
        EXPECT_FALSE(state.lastToken || state.timeJump || state.predictorOutput);
    }

    // A decode that fails half way leaves nothing behind for the next dictation.
    fakes.decoder->failOnRun = static_cast<int>(fakes.decoder->tokens.size()) + 1;
    EXPECT_THROW(manager.transcribe(audio, AudioSource::microphone), std::runtime_error);
    EXPECT_FALSE(manager.decoderState(AudioSource::microphone).predictorOutput);
    const std::size_t before = fakes.decoder->tokens.size();
    const ASRResult afterFailure = manager.transcribe(audio, AudioSource::microphone);
    EXPECT_EQ(afterFailure.text, first.text);
    EXPECT_EQ(fakes.decoder->tokens[before], 8192);  // primed again

    // A failure while preparing the next call does not cost this call's transcript.
    fakes.decoder->failOnRun = static_cast<int>(fakes.decoder->tokens.size()) + 3;
    EXPECT_EQ(manager.transcribe(audio, AudioSource::microphone).text, first.text);
}

TEST(AsrManagerTest, EncoderInputsComeFromThePreprocessorOrItsInput) {
    FakeModelSet fakes(tokensAt({{2, token(1, 1)}}));
    fakes.encoder = std::make_shared<FakeEncoder>(std::vector<std::string>{"signal", "audio_length"});
    AsrManager manager;
    manager.initialize(fakes.models());
    EXPECT_EQ(manager.transcribe(std::vector<float>(32000), AudioSource::microphone).text, "Hel");

    fakes.encoder = std::make_shared<FakeEncoder>(std::vector<std::string>{"signal", "features"});
    manager.initialize(fakes.models());
    try {
        manager.transcribe(std::vector<float>(32000), AudioSource::microphone);
        ADD_FAILURE();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.text(), "Missing required encoder input: features. Available inputs: mel_length, signal, "
                            "fallback inputs: audio_length, audio_signal");
    }
}

TEST(AsrManagerTest, VersionTwoModelsDecodeWithTheirBlank) {
    for (const auto version : {AsrModelVersion::v2, AsrModelVersion::v3}) {
        FakeModelSet fakes([](int frame, int) { return frame == 2 ? token(1, 1) : Decision{1024, 0.9f, 1}; });
        AsrManager manager;
        manager.initialize(fakes.models(version));
        const ASRResult result = manager.transcribe(std::vector<float>(32000), AudioSource::microphone);
        EXPECT_EQ(result.tokenTimings->size() == 1, version == AsrModelVersion::v2);
        EXPECT_EQ(fakes.decoder->tokens.front(), version == AsrModelVersion::v2 ? 1024 : 8192);
    }
}

TEST(AsrManagerTest, LongAudioIsChunkedWithOverlapAndMerged) {
    // Tokens at absolute frames; 170 lies in the overlap of chunks 1 and 2, 330 in that of 2 and 3.
    FakeModelSet fakes(tokensAt({{10, token(100, 1)}, {170, token(101, 1)}, {330, token(5, 1)}, {380, token(3, 1)}}));
    fakes.encoder->absoluteFrames = true;
    AsrManager manager;
    manager.initialize(fakes.models());
    const auto progress = manager.transcriptionProgressStream();
    EXPECT_EQ(manager.transcriptionProgressStream().id(), progress.id());
    TdtDecoderState& microphone = manager.decoderState(AudioSource::microphone);

    const ASRResult result = manager.transcribe(positions(500000), AudioSource::microphone);

    EXPECT_EQ(fakes.preprocessor->firstSamples, (std::vector<float>{0, 204800, 410880}));
    EXPECT_EQ(fakes.preprocessor->audioLengths, (std::vector<std::int64_t>{238080, 239360, 89120}));
    EXPECT_EQ(result.text, "one two again world");
    std::vector<int> ids, starts;
    for (const auto& t : *result.tokenTimings) {
        ids.push_back(t.tokenId);
        starts.push_back(static_cast<int>(std::lround(t.startTime / 0.08)));
    }
    EXPECT_EQ(ids, (std::vector<int>{100, 101, 5, 3}));
    EXPECT_EQ(starts, (std::vector<int>{10, 170, 330, 380}));
    EXPECT_DOUBLE_EQ(result.duration, 31.25);
    EXPECT_FALSE(microphone.lastToken);

    std::vector<double> values;
    for (double v : progress) values.push_back(v);
    EXPECT_EQ(values, (std::vector<double>{0.0, 238080.0 / 500000, 444160.0 / 500000, 1.0}));
}

TEST(AsrManagerTest, JustAboveOneWindowTakesTwoChunksAndLeavesTheGivenState) {
    FakeModelSet fakes(tokensAt({}));
    AsrManager manager;
    manager.initialize(fakes.models());
    TdtDecoderState state = TdtDecoderState::makeZeroed();
    state.lastToken = 9;
    state.timeJump = 3;
    manager.transcribeWithState(std::vector<float>(240001, 0.5f), state);
    EXPECT_EQ(fakes.preprocessor->audioLengths, (std::vector<std::int64_t>{238080, 240001 - 204800}));
    EXPECT_EQ(state.lastToken, 9);
    EXPECT_EQ(state.timeJump, 3);
    EXPECT_TRUE(fakes.decoder->tokens.empty() || fakes.decoder->tokens.front() == 8192);
}

TEST(AsrManagerTest, FilesAboveTheStreamingThresholdAreReadFromDisk) {
    TemporaryFolder folder;
    // Rescoring marks the in-memory path: the disk-backed one does not rescore.
    struct Case {
        std::size_t samples;
        bool streamingEnabled;
        bool rescored;
    };
    for (const Case& c : {Case{480000, true, true}, Case{480001, true, false}, Case{480001, false, true}}) {
        FakeModelSet fakes(tokensAt({{2, token(1, 1)}}));
        ASRConfig config;
        config.streamingEnabled = c.streamingEnabled;
        AsrManager manager(config);
        manager.initialize(fakes.models());
        manager.configureVocabularyBoosting(std::make_shared<FakeBoosting>(3));
        const auto path = folder.path() / ("audio" + std::to_string(c.samples) + ".wav");
        writeWav(path, c.samples);
        const ASRResult result = manager.transcribe(path, AudioSource::system);
        EXPECT_EQ(result.ctcAppliedTerms.has_value(), c.rescored) << c.samples << " " << c.streamingEnabled;
    }
    // A disk-backed source that is too short is refused and leaves no temporary file behind.
    FakeModelSet fakes(tokensAt({}));
    AsrManager manager;
    manager.initialize(fakes.models());
    writeWav(folder.path() / "short.wav", 12000);
    auto temporaries = [] {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
            count += entry.path().filename().string().rfind("sonaric-streaming-", 0) == 0;
        }
        return count;
    };
    const std::size_t before = temporaries();
    EXPECT_EQ(errorOf([&] { manager.transcribeDiskBacked(folder.path() / "short.wav"); }), ASRError::Case::invalidAudioData);
    EXPECT_EQ(temporaries(), before);
}

TEST(AsrManagerTest, VocabularyRescoringThroughTheBoostingSeam) {
    FakeModelSet fakes(tokensAt({{2, token(1, 1)}, {3, token(2, 1)}, {5, token(3, 1)}}));
    AsrManager manager;
    manager.initialize(fakes.models());
    for (const auto& [terms, similarity, cbw] : {std::tuple{10, 0.5f, 3.0f}, std::tuple{11, 0.6f, 2.5f}}) {
        manager.configureVocabularyBoosting(std::make_shared<FakeBoosting>(terms));
        ASSERT_TRUE(manager.vocabSizeConfig());
        EXPECT_FLOAT_EQ(manager.vocabSizeConfig()->minSimilarity, similarity);
        EXPECT_FLOAT_EQ(manager.vocabSizeConfig()->cbw, cbw);
    }
    auto boosting = std::make_shared<FakeBoosting>(3);
    manager.configureVocabularyBoosting(boosting);
    const ASRResult result = manager.transcribe(std::vector<float>(32000), AudioSource::microphone);
    EXPECT_EQ(result.text, "Hello world Murmly");
    EXPECT_EQ(result.ctcDetectedTerms, (std::vector<std::string>{"world", "Murmly"}));
    EXPECT_EQ(result.ctcAppliedTerms, (std::vector<std::string>{"Murmly"}));
    EXPECT_EQ(boosting->arguments, (std::vector<float>{3.0f, 0.5f, 0.5f}));

    ASRResult plain;
    plain.text = "Hello world";
    plain.tokenTimings = std::vector<TokenTiming>{{" Hel", 1, 0, 0.08, 0.9f}};
    boosting->failSpotting = true;
    EXPECT_EQ(manager.applyVocabularyRescoring(plain, {}), plain);
    boosting->failSpotting = false;
    boosting->logProbs.clear();
    EXPECT_EQ(manager.applyVocabularyRescoring(plain, {}), plain);
    boosting->logProbs = {{-0.1f}};
    boosting->modified = false;
    EXPECT_EQ(manager.applyVocabularyRescoring(plain, {}), plain);
    const int calls = boosting->spotCalls;
    plain.tokenTimings->clear();
    EXPECT_EQ(manager.applyVocabularyRescoring(plain, {}), plain);
    EXPECT_EQ(boosting->spotCalls, calls);

    manager.disableVocabularyBoosting();
    EXPECT_FALSE(manager.transcribe(std::vector<float>(32000), AudioSource::microphone).ctcDetectedTerms);
}

}  // namespace
}  // namespace sonaric

namespace sonaric {
namespace {

TEST(AsrManagerTest, ReadingTheVocabularyWhileModelsAreReplacedSeesOneWholeSet) {
    // initialize() replaces the vocabulary under the manager's lock; reads take the same lock,
    // so a reader on another thread always gets one of the two vocabularies whole.
    AsrModels small;
    small.vocabulary = smallVocabulary();
    AsrModels large;
    for (std::int64_t id = 0; id < 4000; ++id) large.vocabulary[id] = "\xE2\x96\x81piece" + std::to_string(id);
    AsrManager manager;
    manager.initialize(small);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int round = 0; round < 200; ++round) manager.initialize(round % 2 ? small : large);
        done = true;
    });
    int reads = 0;
    while (!done) {
        const auto vocabulary = manager.vocabulary();
        ASSERT_TRUE(vocabulary.size() == small.vocabulary.size() || vocabulary.size() == large.vocabulary.size());
        const auto models = manager.asrModels();
        ASSERT_TRUE(models.has_value());
        ++reads;
    }
    writer.join();
    EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace sonaric
