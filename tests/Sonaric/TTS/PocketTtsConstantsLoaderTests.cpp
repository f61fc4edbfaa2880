#include <gtest/gtest.h>

#include <filesystem>
#include <cmath>
#include <fstream>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "Sonaric/TTS/PocketTtsConstants.hpp"
#include "Sonaric/TTS/PocketTtsConstantsLoader.hpp"

using sonaric::PocketTtsConstants;
using sonaric::PocketTtsConstantsLoader;
using LoadError = PocketTtsConstantsLoader::LoadError;
namespace fs = std::filesystem;

namespace {

class PocketTtsConstantsLoaderTests : public ::testing::Test {
protected:
    void SetUp() override {
        repo_ = fs::temp_directory_path() / ("pocket-tts-constants-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(repo_);
        fs::create_directories(repo_ / "constants_bin");
    }
    void TearDown() override { fs::remove_all(repo_); }

    // A file whose bytes count up, so the values read back show their order.
    void write(const std::string& name, std::size_t bytes) {
        std::ofstream file(repo_ / "constants_bin" / name, std::ios::binary);
        for (std::size_t i = 0; i < bytes / 4; ++i) {
            const float value = static_cast<float>(i);
            file.write(reinterpret_cast<const char*>(&value), 4);
        }
        for (std::size_t i = 0; i < bytes % 4; ++i) file.put('\x7f');
    }
    void writeTokenizer(const std::string& bytes) { std::ofstream(repo_ / "constants_bin" / "tokenizer.model", std::ios::binary) << bytes; }
    void writeAll() {
        write("bos_emb.bin", 130);
        write("text_embed_table.bin", 4097024 * 4);
        writeTokenizer(std::string("\x0A\x05\x0A\x01" "a\x18\x01", 7));
    }

    template <typename Call>
    LoadError failure(Call call) {
        try {
            call();
        } catch (const LoadError& error) {
            return error;
        }
        ADD_FAILURE() << "no LoadError";
        return LoadError::fileNotFound("");
    }

    fs::path repo_;
};

}  // namespace

TEST_F(PocketTtsConstantsLoaderTests, LoadsBundleIgnoringStrayTrailingBytes) {
    writeAll();
    const auto bundle = PocketTtsConstantsLoader::load(repo_);
    ASSERT_EQ(bundle.bosEmbedding.size(), 32u);
    EXPECT_EQ(bundle.bosEmbedding[31], 31.0f);
    EXPECT_EQ(bundle.textEmbedTable.size(), 4097024u);
    ASSERT_TRUE(bundle.tokenizer);
    EXPECT_EQ(bundle.tokenizer->segmenter().pieceCount(), 1u);
}

TEST_F(PocketTtsConstantsLoaderTests, ReportsFirstBadItemInOrder) {
    write("bos_emb.bin", 132);
    auto error = failure([&] { PocketTtsConstantsLoader::load(repo_); });
    EXPECT_EQ(error.errorCase(), LoadError::Case::invalidSize);
    EXPECT_EQ(error.text(), "bos_emb");
    EXPECT_EQ(error.expected(), 32u);
    EXPECT_EQ(error.actual(), 33u);

    write("bos_emb.bin", 0);
    EXPECT_EQ(failure([&] { PocketTtsConstantsLoader::load(repo_); }).actual(), 0u);

    write("bos_emb.bin", 128);  // table and tokenizer both missing: the table is named
    error = failure([&] { PocketTtsConstantsLoader::load(repo_); });
    EXPECT_EQ(error.errorCase(), LoadError::Case::fileNotFound);
    EXPECT_EQ(error.text(), "text_embed_table");

    write("text_embed_table.bin", 4097023 * 4);  // a truncated table
    error = failure([&] { PocketTtsConstantsLoader::load(repo_); });
    EXPECT_EQ(error.errorCase(), LoadError::Case::invalidSize);
    EXPECT_EQ(error.actual(), 4097023u);

    write("text_embed_table.bin", 4097024 * 4);
    EXPECT_EQ(failure([&] { PocketTtsConstantsLoader::load(repo_); }).text(), "tokenizer.model");

    writeTokenizer(std::string("\x0B", 1));  // wire type 3
    error = failure([&] { PocketTtsConstantsLoader::load(repo_); });
    EXPECT_EQ(error.errorCase(), LoadError::Case::tokenizerLoadFailed);
    EXPECT_EQ(error.text(), "Invalid SentencePiece model data");
}

TEST_F(PocketTtsConstantsLoaderTests, LoadsBuiltInVoiceAndRejectsBadNamesAndSizes) {
    write("alba_audio_prompt.bin", 512000);
    const auto voice = PocketTtsConstantsLoader::loadVoice(PocketTtsConstants::defaultVoice, repo_);
    EXPECT_EQ(voice.promptLength, 125);
    EXPECT_EQ(voice.audioPrompt.size(), 128000u);
    // Folder steps and punctuation are stripped before the name reaches a path.
    EXPECT_EQ(PocketTtsConstantsLoader::loadVoice("../../al.ba", repo_).audioPrompt.size(), 128000u);

    write("short_audio_prompt.bin", 409600);
    auto error = failure([&] { PocketTtsConstantsLoader::loadVoice("short", repo_); });
    EXPECT_EQ(error.errorCase(), LoadError::Case::invalidSize);
    EXPECT_EQ(error.text(), "short_audio_prompt");
    EXPECT_EQ(error.expected(), 128000u);
    EXPECT_EQ(error.actual(), 102400u);

    for (const std::string name : {"", "../", "./.-!"}) {
        error = failure([&] { PocketTtsConstantsLoader::loadVoice(name, repo_); });
        EXPECT_EQ(error.errorCase(), LoadError::Case::fileNotFound);
        EXPECT_EQ(error.text(), "invalid voice name: " + name);
    }
    EXPECT_EQ(failure([&] { PocketTtsConstantsLoader::loadVoice("Alba2", repo_); }).text(), "Alba2_audio_prompt");
}

namespace {

// A model message of pieces (text, score) as the protocol-buffer reader expects them.
std::string modelOf(const std::vector<std::pair<std::string, float>>& pieces) {
    std::string model;
    for (const auto& [text, score] : pieces) {
        std::string piece = "\x0A" + std::string(1, static_cast<char>(text.size())) + text + "\x15";
        piece.append(reinterpret_cast<const char*>(&score), 4);
        model += "\x0A" + std::string(1, static_cast<char>(piece.size())) + piece;
    }
    return model;
}

}  // namespace

// Models that would encode every text wrongly or slowly are refused with the file and the value:
// no pieces at all, a piece twice, a score that is not a number, a piece so long that every
// position of a text tries every length up to it.
TEST_F(PocketTtsConstantsLoaderTests, RefusesTokenizerModelsThatCannotEncodeSoundly) {
    write("bos_emb.bin", 128);
    write("text_embed_table.bin", 4097024 * 4);
    const std::pair<std::string, std::string> cases[] = {
        {"", "tokenizer.model holds no pieces"},
        {modelOf({{"\xE2\x96\x81" "a", -1.0f}, {"b", -2.0f}, {"\xE2\x96\x81" "a", -3.0f}}), "tokenizer.model: piece 0 \"\xE2\x96\x81" "a\" is also piece 2"},
        {modelOf({{"a", -1.0f}, {"b", std::nanf("")}}), "tokenizer.model: piece 1 \"b\" has the score nan"},
        {modelOf({{"a", INFINITY}}), "tokenizer.model: piece 0 \"a\" has the score inf"},
        {modelOf({{"a", -1.0f}, {std::string(65, 'a'), -2.0f}}), "tokenizer.model holds a piece of 65 characters, more than the 64 allowed"},
    };
    for (const auto& [model, expected] : cases) {
        writeTokenizer(model);
        const auto error = failure([&] { PocketTtsConstantsLoader::load(repo_); });
        EXPECT_EQ(error.errorCase(), LoadError::Case::tokenizerLoadFailed);
        EXPECT_EQ(error.text(), expected);
    }
    writeTokenizer(modelOf({{"a", -1.0f}, {std::string(64, 'a'), -2.0f}}));
    EXPECT_EQ(PocketTtsConstantsLoader::load(repo_).tokenizer->segmenter().longestPiece(), 64u);
}

// One value that is not a number in an embedding or a voice made the whole utterance full-scale
// noise; such files are refused, naming the item and the place.
TEST_F(PocketTtsConstantsLoaderTests, RefusesValuesThatAreNotFiniteNumbers) {
    writeAll();
    write("alba_audio_prompt.bin", 512000);
    const auto poison = [&](const std::string& name, std::size_t index, float value) {
        std::fstream file(repo_ / "constants_bin" / name, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(index * 4));
        file.write(reinterpret_cast<const char*>(&value), 4);
    };
    poison("bos_emb.bin", 3, std::nanf(""));
    auto error = failure([&] { PocketTtsConstantsLoader::load(repo_); });
    EXPECT_EQ(error.errorCase(), LoadError::Case::invalidValue);
    EXPECT_EQ(std::string(error.what()), "PocketTTS constants file bos_emb holds nan at index 3");
    poison("bos_emb.bin", 3, 0.5f);
    poison("text_embed_table.bin", 4097023, -INFINITY);
    EXPECT_EQ(std::string(failure([&] { PocketTtsConstantsLoader::load(repo_); }).what()),
              "PocketTTS constants file text_embed_table holds -inf at index 4097023");
    poison("alba_audio_prompt.bin", 1000, std::nanf(""));
    EXPECT_EQ(std::string(failure([&] { PocketTtsConstantsLoader::loadVoice("alba", repo_); }).what()),
              "PocketTTS constants file alba_audio_prompt holds nan at index 1000");
}

// Seeking to the end of a folder gives the largest offset there is; it must not size a buffer.
TEST_F(PocketTtsConstantsLoaderTests, ReadsRegularFilesOnly) {
    fs::create_directories(repo_ / "constants_bin" / "folder.bin");
    try {
        PocketTtsConstantsLoader::readFile(repo_ / "constants_bin" / "folder.bin", 1 << 20);
        ADD_FAILURE() << "a folder was read";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EISDIR);
    }
    fs::create_directories(repo_ / "constants_bin" / "bos_emb.bin");
    EXPECT_THROW(PocketTtsConstantsLoader::load(repo_), std::system_error);
}

TEST(PocketTtsConstantsTests, PublishesModelNumbers) {
    EXPECT_EQ(PocketTtsConstants::samplesPerFrame * 25 / 2, PocketTtsConstants::audioSampleRate);
    EXPECT_EQ(PocketTtsConstants::temperature, 0.7f);
    EXPECT_EQ(static_cast<long>(PocketTtsConstants::vocabSize) * PocketTtsConstants::embeddingDim, 4097024);
    EXPECT_STREQ(PocketTtsConstants::defaultVoice, "alba");
}
