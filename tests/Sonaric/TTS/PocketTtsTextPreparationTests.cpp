#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "Sonaric/TTS/PocketTtsSynthesizer.hpp"

using sonaric::PocketTtsSynthesizer;
using sonaric::SentencePieceTokenizer;
using Texts = std::vector<std::string>;

namespace {

const SentencePieceTokenizer& fixtureTokenizer() {
    static const SentencePieceTokenizer tokenizer = [] {
        std::ifstream file(std::string(MURMLY_TEST_FIXTURES_DIR) + "/tts/tokenizer.model", std::ios::binary);
        return SentencePieceTokenizer(std::vector<std::uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
    }();
    return tokenizer;
}

int tokens(const std::string& text) { return static_cast<int>(fixtureTokenizer().encode(text).size()); }

}  // namespace

TEST(PocketTtsTextPreparationTests, SplitsSentencesAtRealEndsOnly) {
    const std::vector<std::pair<std::string, Texts>> cases = {
        {"Dr. Smith arrived. He sat down.", {"Dr. Smith arrived.", "He sat down."}},
        {"J. R. Smith wrote it.", {"J. R. Smith wrote it."}},
        {"It costs 3.50 now.", {"It costs 3.50 now."}},
        {"It ended at 3. Then", {"It ended at 3.", "Then"}},
        {"Wow!!", {"Wow!", "!"}},
        {"Why? \tBecause.\nYes", {"Why?", "Because.", "\nYes"}},
        {"   ", {}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(PocketTtsSynthesizer::splitIntoSentences(text), expected) << text;
}

TEST(PocketTtsTextPreparationTests, SplitsClausesButNotThousands) {
    EXPECT_EQ(PocketTtsSynthesizer::splitIntoClauses("1,000 people, mostly adults"), (Texts{"1,000 people,", "mostly adults"}));
    EXPECT_EQ(PocketTtsSynthesizer::splitIntoClauses("a; b: c,d"), (Texts{"a;", "b:", "c,", "d"}));
}

TEST(PocketTtsTextPreparationTests, ChunksWithinTokenBudget) {
    const auto& tokenizer = fixtureTokenizer();
    EXPECT_EQ(PocketTtsSynthesizer::chunkText(" \n ", tokenizer, 50), (Texts{""}));
    const std::string twoSentences = "Dr. Smith arrived. He sat down.";
    ASSERT_LE(tokens(twoSentences), 50);
    EXPECT_EQ(PocketTtsSynthesizer::chunkText("  " + twoSentences + "\n", tokenizer, 50), (Texts{twoSentences}));

    const int limit = tokens("Dr. Smith arrived.") + 1;
    ASSERT_LT(limit, tokens(twoSentences));
    EXPECT_EQ(PocketTtsSynthesizer::chunkText(twoSentences, tokenizer, limit), (Texts{"Dr. Smith arrived.", "He sat down."}));
    // Split and packed again with one space.
    const std::string rain = "Then the rain in Spain stays mainly in the plain.";
    const int wide = std::max(tokens("Wow! !"), tokens(rain));
    ASSERT_GT(tokens("Wow!! " + rain), wide);
    EXPECT_EQ(PocketTtsSynthesizer::chunkText("Wow!! " + rain, tokenizer, wide), (Texts{"Wow! !", rain}));

    // Over the limit: clauses, then words; a lone word over the limit stays whole.
    const std::string longSentence = "the sea shells, the quick brown fox jumps over the lazy dog";
    const int small = tokens("the quick brown fox");
    const Texts chunks = PocketTtsSynthesizer::chunkText(longSentence, tokenizer, small);
    ASSERT_GT(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], "the sea shells,");
    std::string rejoined;
    for (const auto& chunk : chunks) {
        EXPECT_LE(tokens(chunk), small) << chunk;
        rejoined += (rejoined.empty() ? "" : " ") + chunk;
    }
    EXPECT_EQ(rejoined, longSentence);
    EXPECT_EQ(PocketTtsSynthesizer::chunkText("supercalifragilistic", tokenizer, 2), (Texts{"supercalifragilistic"}));
    EXPECT_EQ(PocketTtsSynthesizer::splitByWords("windmill", tokenizer, 1), (Texts{"windmill"}));
}

TEST(PocketTtsTextPreparationTests, WordsTooLongForTheCacheAreCutIntoRuns) {
    const auto& tokenizer = fixtureTokenizer();
    std::string word;
    for (int i = 0; i < 60; ++i) word += "abcdefghij";
    ASSERT_GT(tokens(word), 512);
    const Texts chunks = PocketTtsSynthesizer::fitChunksToCache(PocketTtsSynthesizer::chunkText(word, tokenizer, 50), tokenizer, 50, 125);
    ASSERT_GT(chunks.size(), 1u);
    std::string rejoined;
    for (const auto& chunk : chunks) {
        EXPECT_LE(tokens(chunk), 50) << chunk;
        rejoined += chunk;
    }
    EXPECT_EQ(rejoined, word);

    // Between other words, the runs are packed with their neighbours as words are; nothing is lost.
    const Texts mixed = PocketTtsSynthesizer::fitChunksToCache({"go " + word + " now"}, tokenizer, 50, 125);
    std::string letters;
    for (const auto& chunk : mixed) {
        EXPECT_LE(tokens(chunk), 50) << chunk;
        for (char c : chunk) if (c != ' ') letters += c;
    }
    EXPECT_EQ(letters, "go" + word + "now");
    EXPECT_EQ(mixed.front().substr(0, 2), "go");

    // A word over the chunk limit that still fits the cache stays whole, as does every chunk of
    // short words; a longer voice prompt leaves less room and cuts it.
    const std::string sixty = word.substr(0, 60);
    ASSERT_GT(tokens(sixty), 50);
    EXPECT_EQ(PocketTtsSynthesizer::fitChunksToCache({sixty, "one two"}, tokenizer, 50, 125), (Texts{sixty, "one two"}));
    EXPECT_GT(PocketTtsSynthesizer::fitChunksToCache({sixty}, tokenizer, 50, 440).size(), 1u);
    // A character is never cut.
    EXPECT_EQ(PocketTtsSynthesizer::splitWordIntoRuns("\xC3\xA9t\xC3\xA9", tokenizer, 1), (Texts{"\xC3\xA9", "t", "\xC3\xA9"}));
}

TEST(PocketTtsTextPreparationTests, NormalizesForSpeaking) {
    const std::string pad = "        ";
    const std::vector<std::tuple<std::string, std::string, int>> cases = {
        {"hello world,", pad + "Hello world.", 3},
        {"Is it done?", pad + "Is it done?", 3},
        {"one two three four five", "One two three four five.", 1},
        {"  first\n\nsecond  ", pad + "First second.", 3},
        {"123 go", pad + "123 go.", 3},
        {"Hello, ;", pad + "Hello,.", 3},
        {"", pad, 3},
        {"\xC3\xA9t\xC3\xA9 ici", pad + "\xC3\x89t\xC3\xA9 ici.", 3},
    };
    for (const auto& [text, spoken, extra] : cases) {
        EXPECT_EQ(PocketTtsSynthesizer::normalizeText(text), std::make_pair(spoken, extra)) << text;
    }
}

TEST(PocketTtsTextPreparationTests, FrameBudgetGrowsWithWords) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"", 25}, {"one", 37}, {"a  b c d", 75}, {"1 2 3 4 5 6 7 8 9 10", 150}};
    for (const auto& [chunk, frames] : cases) EXPECT_EQ(PocketTtsSynthesizer::estimateMaxFrames(chunk), frames) << chunk;
    EXPECT_EQ(PocketTtsSynthesizer::abbreviations().size(), 35u);
}
