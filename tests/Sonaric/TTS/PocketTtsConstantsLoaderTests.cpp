#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
    EXPECT_EQ(bundle.tokenizer->pieces().size(), 1u);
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

TEST(PocketTtsConstantsTests, PublishesModelNumbers) {
    EXPECT_EQ(PocketTtsConstants::samplesPerFrame * 25 / 2, PocketTtsConstants::audioSampleRate);
    EXPECT_EQ(PocketTtsConstants::temperature, 0.7f);
    EXPECT_EQ(static_cast<long>(PocketTtsConstants::vocabSize) * PocketTtsConstants::embeddingDim, 4097024);
    EXPECT_STREQ(PocketTtsConstants::defaultVoice, "alba");
}
