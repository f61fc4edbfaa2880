// Vocabulary boosting installed into the offline and the streaming recogniser, which run the
// Parakeet fixture models, with the CTC fixture models of tools/vocabulary-fixtures (both
// variants) beside them. The CTC fixtures listen at 8 kHz, above every band of the Parakeet
// fixture, so bursts spelling letters where the recogniser placed a word make the tests choose
// which reading the audio supports while the transcript stays the same.

#include "AsrTestSupport.hpp"
#include "StreamingTestSupport.hpp"
#include "VocabularyTestSupport.hpp"

#include "Sonaric/ASR/AsrManager.hpp"
#include "Sonaric/Streaming/StreamingAsrManager.hpp"
#include "Sonaric/Vocabulary/CtcModels.hpp"
#include "Sonaric/Vocabulary/CtcVocabularyBoosting.hpp"
#include "Platform/Foundation/LogSink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace sonaric {
namespace {

using namespace sonaric::testing;

const std::filesystem::path ctcFixtures = std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "vocabulary";

/// `audio` with the letters of `spoken` burst into consecutive CTC frames from the start of `word`.
std::vector<float> spelling(std::vector<float> audio, const VocabularyRescorer::WordTiming& word, const std::string& spoken) {
    auto at = static_cast<std::size_t>(word.startTime * 10.0) * ctcFrameSamples;
    for (int letter : letterIds(spoken)) {
        addCtcBurst(audio, at, letter);
        at += ctcFrameSamples;
    }
    return audio;
}

std::vector<CustomVocabularyTerm> letterTerms(const std::vector<std::string>& texts) {
    std::vector<CustomVocabularyTerm> terms;
    for (const auto& text : texts) terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, letterIds(text));
    return terms;
}

CustomVocabularyContext letterVocabulary(const std::vector<std::string>& texts) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms = letterTerms(texts);
    return vocabulary;
}

const std::vector<std::string> elevenTerms = {"Alpha", "Bravo", "Charlie", "Delta", "Echo",  "Foxtrot",
                                              "Golf",  "Hotel", "India",   "Juliett", "Kilo"};

/// The offline manager's rescoring thresholds (minimum similarity, boost weight); none without boosting.
std::optional<std::pair<float, float>> thresholdsOf(const AsrManager& manager) {
    const auto& config = manager.vocabSizeConfig();
    if (!config) return std::nullopt;
    return std::pair{config->minSimilarity, config->cbw};
}

/// A copy of the 110M CTC fixture models in a folder of their own, whose tokenizer loads are held
/// (CtcVocabularyBoosting's load hook) until `release`: a test acts while a configuration is
/// certainly still loading, however fast the machine.
class HeldTokenizerLoad {
public:
    HeldTokenizerLoad() : folder_(scratch_.path() / "ctc") {
        std::filesystem::copy(ctcFixtures / "ctc", folder_, std::filesystem::copy_options::recursive);
        models_.emplace(CtcModels::loadDirect(folder_, CtcModelVariant::ctc110m));
        previous_ = CtcVocabularyBoosting::setTokenizerLoadHook([this](const std::filesystem::path& folder) {
            std::error_code error;
            if (!std::filesystem::equivalent(folder, folder_, error)) return;
            std::unique_lock lock(mutex_);
            loading_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        });
    }
    ~HeldTokenizerLoad() {
        letGo();
        if (running_.valid()) running_.wait();
        CtcVocabularyBoosting::setTokenizerLoadHook(previous_);
    }

    const CtcModels& models() const { return *models_; }
    /// Runs `configure` (which loads the tokenizer of `models()`) on a thread of its own, and
    /// returns once that load is held; false when it did not come within 20 s.
    bool hold(std::function<void()> configure) {
        running_ = std::async(std::launch::async, std::move(configure));
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return loading_; });
    }
    /// Lets the load go on and waits for the configuration to end (its failure is thrown).
    void release() {
        letGo();
        running_.get();
    }

private:
    void letGo() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    TemporaryFolder scratch_;
    std::filesystem::path folder_;
    std::optional<CtcModels> models_;
    CtcVocabularyBoosting::TokenizerLoadHook previous_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool loading_ = false;
    bool released_ = false;
    std::future<void> running_;
};

class CtcVocabularyBoostingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TemporaryFolder();
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        models_ = new AsrModels(AsrModels::load(copyFixtureModels(folder_->path()), configuration));
        for (const auto& r : fixtureScores()["recordings"]) {
            if (r["name"] == "fifteen_seconds") audio_ = new std::vector<float>(synthesiseRecording(r));
        }
        ctc110m_ = new CtcModels(CtcModels::loadDirect(ctcFixtures / "ctc", CtcModelVariant::ctc110m));
        ctc06b_ = new CtcModels(CtcModels::loadDirect(ctcFixtures / "ctc06b", CtcModelVariant::ctc06b));
    }
    static void TearDownTestSuite() {
        delete ctc06b_;
        delete ctc110m_;
        delete audio_;
        delete models_;
        delete folder_;
    }

    static std::shared_ptr<CtcVocabularyBoosting> boosting(std::vector<std::string> terms, CtcKeywordSpotter::LogProbSource source) {
        CustomVocabularyContext vocabulary;
        vocabulary.terms = letterTerms(terms);
        return std::make_shared<CtcVocabularyBoosting>(std::make_shared<CtcKeywordSpotter>(std::move(source), letterBlank),
                                                       vocabulary, letterTokenizer());
    }
    static std::shared_ptr<CtcVocabularyBoosting> boosting(std::vector<std::string> terms, const CtcModels& ctc) {
        CustomVocabularyContext vocabulary;
        vocabulary.terms = letterTerms(terms);
        return std::make_shared<CtcVocabularyBoosting>(std::make_shared<CtcKeywordSpotter>(ctc, ctcFixtureBlank), vocabulary,
                                                       letterTokenizer());
    }
    static VocabularyRescorer::WordTiming recognised(const std::string& word) {
        for (const auto& w : recognisedWords()) {
            if (VocabularyRescorer::normalizeForMatching(w.word) == word) return w;
        }
        ADD_FAILURE() << word << " not recognised";
        return {};
    }

    /// The recogniser's own words of the recording, in recording time.
    static std::vector<VocabularyRescorer::WordTiming> recognisedWords() {
        AsrManager plain;
        plain.initialize(*models_);
        return VocabularyRescorer::buildWordTimings(*plain.transcribe(*audio_, AudioSource::system).tokenTimings);
    }

    static TemporaryFolder* folder_;
    static AsrModels* models_;
    static std::vector<float>* audio_;
    static CtcModels* ctc110m_;
    static CtcModels* ctc06b_;
};

TemporaryFolder* CtcVocabularyBoostingTest::folder_ = nullptr;
AsrModels* CtcVocabularyBoostingTest::models_ = nullptr;
std::vector<float>* CtcVocabularyBoostingTest::audio_ = nullptr;
CtcModels* CtcVocabularyBoostingTest::ctc110m_ = nullptr;
CtcModels* CtcVocabularyBoostingTest::ctc06b_ = nullptr;

TEST_F(CtcVocabularyBoostingTest, OfflineTextTakesTheTermOnlyWhereTheAudioSupportsIt) {
    const auto brown = recognised("brown");
    AsrManager plain;
    plain.initialize(*models_);
    const auto original = plain.transcribe(*audio_, AudioSource::system).text;
    struct Case {
        std::string spoken;
        std::string expectedPart;
        bool modified;
    };
    const std::vector<Case> cases = {
        {"browne", "quick Browne fox", true},
        {"brown", "quick brown fox", false},
    };
    for (const auto* ctc : {ctc110m_, ctc06b_}) {
        for (const auto& c : cases) {
            const auto audio = spelling(*audio_, brown, c.spoken);
            // The bursts are out of the recogniser's hearing: without boosting the text is the same.
            EXPECT_EQ(plain.transcribe(audio, AudioSource::system).text, original);
            AsrManager manager;
            manager.initialize(*models_);
            // One call: the spotter over the CTC models, the tokenizer from their own folder.
            manager.configureVocabularyBoosting(letterVocabulary({"Browne"}), *ctc);
            const auto result = manager.transcribe(audio, AudioSource::system);
            EXPECT_NE(result.text.find(c.expectedPart), std::string::npos) << rawValue(ctc->variant) << ": " << result.text;
            EXPECT_EQ(result.ctcAppliedTerms.has_value(), c.modified) << rawValue(ctc->variant);
            if (c.modified && result.ctcAppliedTerms) {
                EXPECT_EQ(*result.ctcAppliedTerms, std::vector<std::string>{"Browne"});
            }
        }
    }
}

TEST_F(CtcVocabularyBoostingTest, OfflineConfigurationWithoutATokenizerChangesNothing) {
    // CTC models whose folder has no tokenizer. On a first configuration the call fails and
    // boosting stays off, without thresholds; after a configuration that succeeded, a failing one
    // keeps that boosting whole: its vocabulary, its thresholds and its rescorer.
    TemporaryFolder scratch;
    const auto folder = scratch.path() / "ctc";
    std::filesystem::copy(ctcFixtures / "ctc", folder, std::filesystem::copy_options::recursive);
    std::filesystem::remove(folder / "tokenizer.json");
    const auto withoutTokenizer = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
    const auto audio = spelling(*audio_, recognised("brown"), "browne");
    AsrManager plain;
    plain.initialize(*models_);
    const auto unboosted = plain.transcribe(audio, AudioSource::system).text;
    ASSERT_EQ(unboosted.find("Browne"), std::string::npos);

    AsrManager manager;
    manager.initialize(*models_);
    EXPECT_THROW(manager.configureVocabularyBoosting(letterVocabulary(elevenTerms), withoutTokenizer), CtcTokenizer::Error);
    EXPECT_EQ(thresholdsOf(manager), std::nullopt);
    const auto first = manager.transcribe(audio, AudioSource::system);
    EXPECT_EQ(first.text, unboosted);
    EXPECT_FALSE(first.ctcAppliedTerms);

    manager.configureVocabularyBoosting(letterVocabulary({"Browne"}), *ctc110m_);
    EXPECT_EQ(thresholdsOf(manager), std::pair(0.5f, 3.0f));
    EXPECT_NE(manager.transcribe(audio, AudioSource::system).text.find("quick Browne fox"), std::string::npos);
    EXPECT_THROW(manager.configureVocabularyBoosting(letterVocabulary(elevenTerms), withoutTokenizer), CtcTokenizer::Error);
    EXPECT_EQ(thresholdsOf(manager), std::pair(0.5f, 3.0f));
    const auto kept = manager.transcribe(audio, AudioSource::system);
    EXPECT_EQ(kept.ctcAppliedTerms, std::vector<std::string>{"Browne"}) << kept.text;

    // A term outside the models' vocabulary is refused before anything changes.
    CustomVocabularyContext outside = letterVocabulary({"Browne"});
    outside.terms[0].ctcTokenIds = std::vector<int>{static_cast<int>(ctc110m_->vocabulary.size())};
    EXPECT_THROW(manager.configureVocabularyBoosting(outside, *ctc110m_), std::invalid_argument);
    EXPECT_EQ(thresholdsOf(manager), std::pair(0.5f, 3.0f));
}

// While a new vocabulary's tokenizer loads, the earlier boosting goes on whole: the new
// vocabulary's thresholds never run with the earlier rescorer. Once loaded, the new one takes over.
TEST_F(CtcVocabularyBoostingTest, OfflineVocabularyTakesEffectWholeOnceItsTokenizerIsLoaded) {
    const auto audio = spelling(*audio_, recognised("brown"), "browne");
    AsrManager manager;
    manager.initialize(*models_);
    manager.configureVocabularyBoosting(letterVocabulary({"Browne"}), *ctc110m_);
    HeldTokenizerLoad held;
    ASSERT_TRUE(held.hold([&] {
        manager.configureVocabularyBoosting(letterVocabulary(elevenTerms), held.models());
    }));
    EXPECT_EQ(thresholdsOf(manager), std::pair(0.5f, 3.0f));
    const auto meanwhile = manager.transcribe(audio, AudioSource::system);
    EXPECT_EQ(meanwhile.ctcAppliedTerms, std::vector<std::string>{"Browne"}) << meanwhile.text;
    held.release();
    EXPECT_EQ(thresholdsOf(manager), std::pair(0.6f, 2.5f));
    const auto after = manager.transcribe(audio, AudioSource::system);
    EXPECT_FALSE(after.ctcAppliedTerms.has_value()) << after.text;
}

// The tokenizer is read without the manager's lock; a change made meanwhile (boosting disabled,
// another vocabulary) is the newer one and stays. The load is held until the change is made.
TEST_F(CtcVocabularyBoostingTest, AChangeWhileTheTokenizerLoadsIsTheOneThatStays) {
    const auto audio = spelling(*audio_, recognised("brown"), "browne");
    const struct {
        const char* name;
        std::function<void(AsrManager&)> change;
        bool thresholdsKept;
    } changes[] = {
        {"disabled", [](AsrManager& manager) { manager.disableVocabularyBoosting(); }, false},
        {"another vocabulary",
         [&](AsrManager& manager) { manager.configureVocabularyBoosting(letterVocabulary({"Bravo"}), *ctc110m_); }, true},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        AsrManager manager;
        manager.initialize(*models_);
        manager.configureVocabularyBoosting(letterVocabulary({"Browne"}), *ctc110m_);
        ASSERT_NE(manager.transcribe(audio, AudioSource::system).text.find("quick Browne fox"), std::string::npos);
        HeldTokenizerLoad held;
        ASSERT_TRUE(held.hold([&] {
            manager.configureVocabularyBoosting(letterVocabulary({"Browne"}), held.models());
        }));
        c.change(manager);
        held.release();
        EXPECT_EQ(manager.vocabSizeConfig().has_value(), c.thresholdsKept);
        const auto result = manager.transcribe(audio, AudioSource::system);
        EXPECT_FALSE(result.ctcAppliedTerms.has_value()) << result.text;
        EXPECT_EQ(result.text.find("Browne"), std::string::npos) << result.text;
    }
}

TEST_F(CtcVocabularyBoostingTest, FailingSpottingLeavesTheOfflineTextAlone) {
    AsrManager plain;
    plain.initialize(*models_);
    const auto expected = plain.transcribe(*audio_, AudioSource::system).text;
    AsrManager manager;
    manager.initialize(*models_);
    manager.configureVocabularyBoosting(boosting({"Browne"}, [](const std::vector<float>&) -> CtcLogProbResult {
                                         throw std::runtime_error("CTC model failed");
                                     }));
    EXPECT_EQ(manager.transcribe(*audio_, AudioSource::system).text, expected);
}

TEST_F(CtcVocabularyBoostingTest, VocabularySizeChoosesTheThresholds) {
    const CtcKeywordSpotter::LogProbSource none = [](const std::vector<float>&) { return CtcLogProbResult{}; };
    const std::vector<std::string> ten = {"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf", "Hotel", "India", "Juliett"};
    auto eleven = ten;
    eleven.push_back("Kilo");
    EXPECT_EQ(boosting(ten, none)->vocabSizeConfig(), (ContextBiasingConstants::VocabSizeConfig{0.5f, 3.0f}));
    EXPECT_EQ(boosting(eleven, none)->vocabSizeConfig(), (ContextBiasingConstants::VocabSizeConfig{0.6f, 2.5f}));
    EXPECT_EQ(boosting(eleven, none)->termCount(), 11u);
}

TEST_F(CtcVocabularyBoostingTest, StreamingConfirmedWindowsAreRescoredBeforeTheyAreSent) {
    // 15 s: one confirmed window [0, 12.16 s) holds the whole sentence, and the flushed window
    // [7.04, 15 s) adds no token, so it is unconfirmed and empties the volatile transcript; the
    // final text still holds the rescored window.
    const auto brown = recognised("brown");
    for (const auto* ctc : {ctc110m_, ctc06b_}) {
        for (const auto& [spoken, expectedPart] : std::vector<std::pair<std::string, std::string>>{
                 {"browne", "quick Browne fox"}, {"brown", "quick brown fox"}}) {
            const auto audio = spelling(*audio_, brown, spoken);
            // Windows on the fixture's 80 ms grid, every confident window confirmed at once.
            StreamingAsrManager manager(StreamingAsrConfig{9.6, 1.0, 2.56, 2.56, 0.0, 0.5});
            // The tokenizer comes from the CTC models' own folder.
            manager.configureVocabularyBoosting(letterVocabulary({"Browne"}), *ctc);
            auto updates = manager.transcriptionUpdates();
            manager.start(*models_, AudioSource::microphone);
            manager.streamAudio(floatBuffer(audio));
            const auto text = manager.finish();
            manager.cancel();
            std::vector<StreamingTranscriptionUpdate> all;
            for (auto& update : updates) all.push_back(update);
            ASSERT_EQ(all.size(), 2u);
            EXPECT_TRUE(all[0].isConfirmed);
            EXPECT_NE(all[0].text.find(expectedPart), std::string::npos) << rawValue(ctc->variant) << ": " << all[0].text;
            EXPECT_EQ(all[1].text, "");
            EXPECT_EQ(text, all[0].text);
        }
    }
}

TEST_F(CtcVocabularyBoostingTest, StreamingConfigurationReportsTheVocabularySize) {
    const std::vector<std::string> ten = {"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf", "Hotel", "India", "Juliett"};
    auto eleven = ten;
    eleven.push_back("Kilo");
    std::vector<std::string> lines;
    const auto previous = foundation::LogSink::setWriter(
        [&](foundation::LogSink::Type, const std::string&, const std::string& category, const std::string& message) {
            if (category == "StreamingASR" && message.rfind("Vocabulary boosting configured", 0) == 0) lines.push_back(message);
        });
    StreamingAsrManager manager;
    manager.configureVocabularyBoosting(letterVocabulary(ten), *ctc110m_);
    manager.configureVocabularyBoosting(letterVocabulary(eleven), *ctc110m_);
    foundation::LogSink::setWriter(previous);
    EXPECT_EQ(lines, (std::vector<std::string>{"Vocabulary boosting configured with 10 terms (isLargeVocab: false)",
                                               "Vocabulary boosting configured with 11 terms (isLargeVocab: true)"}));
}

TEST_F(CtcVocabularyBoostingTest, StreamingConfigurationWithoutATokenizerFailsAndLeavesBoostingOff) {
    // CTC models whose folder has no tokenizer: configuring fails, and the stream runs unboosted,
    // its final text the text of all tokens.
    TemporaryFolder scratch;
    const auto folder = scratch.path() / "ctc";
    std::filesystem::copy(ctcFixtures / "ctc", folder, std::filesystem::copy_options::recursive);
    std::filesystem::remove(folder / "tokenizer.json");
    const auto ctc = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
    const auto brown = recognised("brown");
    const auto audio = spelling(*audio_, brown, "browne");
    StreamingAsrManager plain(StreamingAsrConfig{9.6, 1.0, 2.56, 2.56, 0.0, 0.5});
    plain.start(*models_, AudioSource::microphone);
    plain.streamAudio(floatBuffer(audio));
    const auto expected = plain.finish();
    StreamingAsrManager manager(StreamingAsrConfig{9.6, 1.0, 2.56, 2.56, 0.0, 0.5});
    EXPECT_THROW(manager.configureVocabularyBoosting(letterVocabulary({"Browne"}), ctc), CtcTokenizer::Error);
    manager.start(*models_, AudioSource::microphone);
    manager.streamAudio(floatBuffer(audio));
    EXPECT_EQ(manager.finish(), expected);
    EXPECT_EQ(expected.find("Browne"), std::string::npos);
}

// The streaming recogniser reads the tokenizer without its lock too; a configuration made
// meanwhile is the newer one and stays whole: the slower call installs nothing, so its rescorer
// (for "Browne") never joins the newer vocabulary. The load is held until the change is made.
TEST_F(CtcVocabularyBoostingTest, StreamingConfigurationMadeWhileTheTokenizerLoadsIsTheOneThatStays) {
    const auto audio = spelling(*audio_, recognised("brown"), "browne");
    const auto bravo = letterVocabulary({"Bravo"});
    const struct {
        const char* name;
        std::function<void(StreamingAsrManager&)> change;
    } changes[] = {
        {"from CTC models", [&](StreamingAsrManager& manager) { manager.configureVocabularyBoosting(bravo, *ctc110m_); }},
        {"ready-made", [&](StreamingAsrManager& manager) {
             auto spotter = CtcVocabularyBoosting::makeSpotter(bravo, *ctc110m_);
             manager.configureVocabularyBoosting(bravo, spotter, CtcVocabularyBoosting::makeRescorer(spotter, bravo, *ctc110m_, std::nullopt));
         }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        StreamingAsrManager manager(StreamingAsrConfig{9.6, 1.0, 2.56, 2.56, 0.0, 0.5});
        HeldTokenizerLoad held;
        ASSERT_TRUE(held.hold([&] {
            manager.configureVocabularyBoosting(letterVocabulary({"Browne"}), held.models());
        }));
        c.change(manager);
        held.release();
        manager.start(*models_, AudioSource::microphone);
        manager.streamAudio(floatBuffer(audio));
        const auto text = manager.finish();
        EXPECT_NE(text.find("quick brown fox"), std::string::npos) << text;
    }
}

// While a new vocabulary's tokenizer loads, the stream goes on with the earlier boosting whole;
// once loaded, the new vocabulary and its thresholds take over together with its rescorer.
TEST_F(CtcVocabularyBoostingTest, StreamingVocabularyTakesEffectWholeOnceItsTokenizerIsLoaded) {
    const auto audio = spelling(*audio_, recognised("brown"), "browne");
    StreamingAsrManager manager(StreamingAsrConfig{9.6, 1.0, 2.56, 2.56, 0.0, 0.5});
    manager.configureVocabularyBoosting(letterVocabulary({"Browne"}), *ctc110m_);
    HeldTokenizerLoad held;
    ASSERT_TRUE(held.hold([&] {
        manager.configureVocabularyBoosting(letterVocabulary(elevenTerms), held.models());
    }));
    EXPECT_EQ(manager.vocabSizeConfig(), (ContextBiasingConstants::VocabSizeConfig{0.5f, 3.0f}));
    manager.start(*models_, AudioSource::microphone);
    manager.streamAudio(floatBuffer(audio));
    const auto meanwhile = manager.finish();
    EXPECT_NE(meanwhile.find("quick Browne fox"), std::string::npos) << meanwhile;
    held.release();
    EXPECT_EQ(manager.vocabSizeConfig(), (ContextBiasingConstants::VocabSizeConfig{0.6f, 2.5f}));
}

}  // namespace
}  // namespace sonaric
