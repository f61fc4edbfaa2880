#include "Sonaric/Qwen3/Qwen3AsrConfig.hpp"
#include "Sonaric/Qwen3/Qwen3AsrError.hpp"

#include <gtest/gtest.h>

#include <set>

namespace sonaric {
namespace {

using Language = Qwen3AsrConfig::Language;

TEST(Qwen3AsrConfigTest, ExactCodeLookupIsCaseSensitiveWhileTheLenientOneIsNot) {
    EXPECT_EQ(Qwen3AsrConfig::languageFromRawValue("en"), Language::english);
    EXPECT_EQ(Qwen3AsrConfig::languageFromRawValue("EN"), std::nullopt);
    EXPECT_EQ(Qwen3AsrConfig::languageFromRawValue("English"), std::nullopt);

    const struct {
        const char* text;
        std::optional<Language> expected;
    } cases[] = {
        {"EN", Language::english},        {"English", Language::english},     {"eNgLiSh", Language::english},
        {"Filipino", Language::filipino}, {"fil", Language::filipino},        {"yue", Language::cantonese},
        {"CANTONESE", Language::cantonese}, {"xx", std::nullopt},             {"", std::nullopt},
        {" en", std::nullopt},            {"Klingon", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Qwen3AsrConfig::languageFromName(c.text), c.expected) << '"' << c.text << '"';
}

TEST(Qwen3AsrConfigTest, ThirtyLanguagesInTableOrderWithDistinctCodesAndHints) {
    const auto& all = Qwen3AsrConfig::allLanguages();
    ASSERT_EQ(all.size(), 30u);
    EXPECT_EQ(all.front(), Language::chinese);
    EXPECT_EQ(all.back(), Language::romanian);
    std::set<std::string_view> codes;
    for (Language language : all) {
        codes.insert(Qwen3AsrConfig::rawValue(language));
        EXPECT_EQ(Qwen3AsrConfig::languageFromRawValue(Qwen3AsrConfig::rawValue(language)), language);
        EXPECT_EQ(Qwen3AsrConfig::languageFromName(Qwen3AsrConfig::englishName(language)), language);
        const auto& hint = Qwen3AsrConfig::languageHintTokens().at(language);
        const bool twoOwnIds = language == Language::cantonese || language == Language::macedonian;
        EXPECT_EQ(hint.size(), twoOwnIds ? 9u : 8u) << Qwen3AsrConfig::rawValue(language);
    }
    EXPECT_EQ(codes.size(), 30u);
    EXPECT_EQ(Qwen3AsrConfig::languageHintTokens().size(), 30u);
}

TEST(Qwen3AsrConfigTest, LanguageHintsWrapTheOwnIdsInTheCommonPrefixAndSuffix) {
    EXPECT_EQ(Qwen3AsrConfig::languageHintTokens().at(Language::english),
              (std::vector<std::int32_t>{3246, 56541, 279, 7461, 311, 6364, 1467, 13}));
    EXPECT_EQ(Qwen3AsrConfig::languageHintTokens().at(Language::macedonian),
              (std::vector<std::int32_t>{3246, 56541, 279, 7461, 311, 17067, 103881, 1467, 13}));
}

TEST(Qwen3AsrConfigTest, EndOfSequenceIdsAreTheTwoEndTokensOnly) {
    EXPECT_EQ(Qwen3AsrConfig::eosTokenIds(), (std::set<std::int64_t>{151645, 151643}));
    EXPECT_TRUE(Qwen3AsrConfig::eosTokenIds().count(Qwen3AsrConfig::imEndTokenId));
    EXPECT_TRUE(Qwen3AsrConfig::isEndOfSequence(151643));
    EXPECT_FALSE(Qwen3AsrConfig::isEndOfSequence(151644));  // opens a turn, does not end one
    EXPECT_FALSE(Qwen3AsrConfig::isEndOfSequence(Qwen3AsrConfig::asrTextTokenId));
}

TEST(Qwen3AsrErrorTest, DescriptionsNameTheFailure) {
    const struct {
        Qwen3AsrError error;
        Qwen3AsrError::Case errorCase;
        const char* description;
    } cases[] = {
        {Qwen3AsrError::modelNotFound("vocab.json"), Qwen3AsrError::Case::modelNotFound,
         "Qwen3-ASR model not found: vocab.json"},
        {Qwen3AsrError::encoderFailed("x"), Qwen3AsrError::Case::encoderFailed, "Audio encoder failed: x"},
        {Qwen3AsrError::decoderFailed("y"), Qwen3AsrError::Case::decoderFailed, "Decoder failed: y"},
        {Qwen3AsrError::generationFailed("Empty prompt"), Qwen3AsrError::Case::generationFailed,
         "Generation failed: Empty prompt"},
        {Qwen3AsrError::invalidVocabulary(), Qwen3AsrError::Case::invalidVocabulary, "Invalid vocabulary file"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorCase(), c.errorCase);
        EXPECT_EQ(c.error.description(), c.description);
    }
}

}  // namespace
}  // namespace sonaric
