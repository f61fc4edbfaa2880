// Vocabulary boosting installed into the offline and the streaming recogniser, which run the
// Parakeet fixture models. The CTC side is a stand-in that "hears" chosen letters where the
// recogniser placed each word, so the tests control which reading the audio supports.

#include "AsrTestSupport.hpp"
#include "StreamingTestSupport.hpp"
#include "VocabularyTestSupport.hpp"

#include "Sonaric/ASR/AsrManager.hpp"
#include "Sonaric/Streaming/StreamingAsrManager.hpp"
#include "Sonaric/Vocabulary/CtcVocabularyBoosting.hpp"

#include <gtest/gtest.h>

#include <map>

namespace sonaric {
namespace {

using namespace sonaric::testing;

constexpr double ctcFrame = 0.02;

/// Log-probabilities over `seconds` of audio in which each recognised word's letters (or the
/// letters of `heard[word]`) are spread over the word's span and the rest is blank.
std::vector<std::vector<float>> hearing(const std::vector<VocabularyRescorer::WordTiming>& words, double offset,
                                        double seconds, const std::map<std::string, std::string>& heard) {
    std::vector<std::vector<float>> rows(static_cast<std::size_t>(seconds / ctcFrame), std::vector<float>(letterBlank + 1, -30.0f));
    for (auto& row : rows) row[letterBlank] = std::log(0.9f);
    for (const auto& word : words) {
        const auto it = heard.find(VocabularyRescorer::normalizeForMatching(word.word));
        const auto letters = letterIds(it == heard.end() ? word.word : it->second);
        const double start = word.startTime - offset;
        const double step = std::max(ctcFrame, (word.endTime - word.startTime) / static_cast<double>(letters.size() + 1));
        for (std::size_t k = 0; k < letters.size(); ++k) {
            const auto frame = static_cast<long>((start + step * static_cast<double>(k)) / ctcFrame);
            if (frame < 0 || frame >= static_cast<long>(rows.size())) continue;
            rows[static_cast<std::size_t>(frame)][letterBlank] = -30.0f;
            rows[static_cast<std::size_t>(frame)][static_cast<std::size_t>(letters[k])] = std::log(0.9f);
        }
    }
    return rows;
}

std::vector<CustomVocabularyTerm> letterTerms(const std::vector<std::string>& texts) {
    std::vector<CustomVocabularyTerm> terms;
    for (const auto& text : texts) terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, letterIds(text));
    return terms;
}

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
    }
    static void TearDownTestSuite() {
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

    /// The recogniser's own words of the recording, in recording time.
    static std::vector<VocabularyRescorer::WordTiming> recognisedWords() {
        AsrManager plain;
        plain.initialize(*models_);
        return VocabularyRescorer::buildWordTimings(*plain.transcribe(*audio_, AudioSource::system).tokenTimings);
    }

    static TemporaryFolder* folder_;
    static AsrModels* models_;
    static std::vector<float>* audio_;
};

TemporaryFolder* CtcVocabularyBoostingTest::folder_ = nullptr;
AsrModels* CtcVocabularyBoostingTest::models_ = nullptr;
std::vector<float>* CtcVocabularyBoostingTest::audio_ = nullptr;

TEST_F(CtcVocabularyBoostingTest, OfflineTextTakesTheTermOnlyWhereTheAudioSupportsIt) {
    const auto words = recognisedWords();
    struct Case {
        std::map<std::string, std::string> heard;
        std::string expectedPart;
        bool modified;
    };
    const std::vector<Case> cases = {
        {{{"brown", "browne"}}, "quick Browne fox", true},
        {{}, "quick brown fox", false},
    };
    for (const auto& c : cases) {
        AsrManager manager;
        manager.initialize(*models_);
        const auto seconds = static_cast<double>(audio_->size()) / 16000.0;
        CtcVocabularyBoosting::configure(manager, boosting({"Browne"}, [&](const std::vector<float>& samples) {
                                             EXPECT_EQ(samples.size(), audio_->size());
                                             return CtcLogProbResult{hearing(words, 0, seconds, c.heard), ctcFrame};
                                         }));
        const auto result = manager.transcribe(*audio_, AudioSource::system);
        EXPECT_NE(result.text.find(c.expectedPart), std::string::npos) << result.text;
        EXPECT_EQ(result.ctcAppliedTerms.has_value(), c.modified);
        if (c.modified) EXPECT_EQ(*result.ctcAppliedTerms, std::vector<std::string>{"Browne"});
    }
}

TEST_F(CtcVocabularyBoostingTest, FailingSpottingLeavesTheOfflineTextAlone) {
    AsrManager plain;
    plain.initialize(*models_);
    const auto expected = plain.transcribe(*audio_, AudioSource::system).text;
    AsrManager manager;
    manager.initialize(*models_);
    CtcVocabularyBoosting::configure(manager, boosting({"Browne"}, [](const std::vector<float>&) -> CtcLogProbResult {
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
    const auto words = recognisedWords();
    for (const auto& [heard, expectedPart] : std::vector<std::pair<std::map<std::string, std::string>, std::string>>{
             {{{"brown", "browne"}}, "quick Browne fox"}, {{}, "quick brown fox"}}) {
        // The stand-in finds where a window lies in the recording by its samples.
        auto source = [&, heard = heard](const std::vector<float>& samples) {
            const std::size_t probe = std::min<std::size_t>(samples.size(), 4000);
            for (std::size_t at = 0; at + probe <= audio_->size(); at += 1280) {
                if (std::equal(samples.begin(), samples.begin() + static_cast<long>(probe), audio_->begin() + static_cast<long>(at))) {
                    return CtcLogProbResult{hearing(words, static_cast<double>(at) / 16000.0,
                                                    static_cast<double>(samples.size()) / 16000.0, heard),
                                            ctcFrame};
                }
            }
            return CtcLogProbResult{};
        };
        // Windows on the fixture's 80 ms grid, every confident window confirmed at once.
        StreamingAsrManager manager(StreamingAsrConfig{9.6, 1.0, 2.56, 2.56, 0.0, 0.5});
        CtcVocabularyBoosting::configure(manager, boosting({"Browne"}, source));
        auto updates = manager.transcriptionUpdates();
        manager.start(*models_, AudioSource::microphone);
        manager.streamAudio(floatBuffer(*audio_));
        manager.finish();
        manager.cancel();
        std::string confirmed;
        for (auto& update : updates) {
            if (update.isConfirmed) confirmed += update.text;
        }
        EXPECT_NE(confirmed.find(expectedPart), std::string::npos) << confirmed;
    }
}

}  // namespace
}  // namespace sonaric
