#include "Sonaric/Qwen3/EmbeddingWeights.hpp"
#include "Platform/Foundation/JsonReadingError.hpp"
#include "Sonaric/Qwen3/Qwen3AsrError.hpp"
#include "Sonaric/Qwen3/Qwen3AsrModels.hpp"

#include "Platform/Compute/Half.hpp"
#include "Qwen3TestFiles.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

namespace sonaric {
namespace {

namespace fs = std::filesystem;
using testing::freshFolder;
using testing::writeSparseEmbeddingTable;

template <typename F>
Qwen3AsrError captureQwen3Error(F&& operation) {
    try {
        operation();
    } catch (const Qwen3AsrError& error) {
        return error;
    }
    ADD_FAILURE() << "no Qwen3AsrError thrown";
    return Qwen3AsrError::modelNotFound("none");
}

TEST(EmbeddingWeightsTest, RowsWidenHalfFloatsAndOutOfRangeIdsGiveZeros) {
    const fs::path file = freshFolder("embedding-rows") / "qwen3_asr_embeddings.bin";
    std::vector<std::uint16_t> row5(1024), lastRow(1024);
    for (int i = 0; i < 1024; ++i) {
        row5[i] = compute::floatToHalf(static_cast<float>(i) / 8.0f - 50.0f);
        lastRow[i] = compute::floatToHalf(i % 2 ? 65504.0f : -0.5f);
    }
    writeSparseEmbeddingTable(file, {{5, row5}, {151935, lastRow}});
    const EmbeddingWeights weights(file);
    EXPECT_EQ(weights.vocabSize(), 151936);
    EXPECT_EQ(weights.hiddenSize(), 1024);
    EXPECT_EQ(weights.byteCount(), 311164936u);

    const auto five = weights.embedding(5);
    ASSERT_EQ(five.size(), 1024u);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(five[i], static_cast<float>(i) / 8.0f - 50.0f) << i;
    const auto last = weights.embedding(151935);
    EXPECT_EQ(last[0], -0.5f);
    EXPECT_EQ(last[1023], 65504.0f);

    for (std::int64_t id : {std::int64_t(-1), std::int64_t(151936), std::int64_t(6)})
        EXPECT_EQ(weights.embedding(id), std::vector<float>(1024, 0.0f)) << id;
    const auto rows = weights.embeddings({6, 5, -3});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1], five);
    EXPECT_EQ(rows[2], std::vector<float>(1024, 0.0f));
}

TEST(EmbeddingWeightsTest, DamagedTablesFailWithTheirTexts) {
    const fs::path folder = freshFolder("embedding-damaged");
    const struct {
        const char* name;
        std::int64_t sizeDelta;
        std::uint32_t rows, width;
        Qwen3AsrError::Case errorCase;
        std::string description;
    } cases[] = {
        {"one-byte-short", -1, 151936, 1024, Qwen3AsrError::Case::generationFailed,
         "Generation failed: Embedding file size mismatch: expected 311164936, got 311164935"},
        {"one-byte-long", 1, 151936, 1024, Qwen3AsrError::Case::generationFailed,
         "Generation failed: Embedding file size mismatch: expected 311164936, got 311164937"},
        {"wrong-rows", 0, 151935, 1024, Qwen3AsrError::Case::generationFailed,
         "Generation failed: Embedding vocab size 151935 != config 151936"},
        {"wrong-width", 0, 151936, 896, Qwen3AsrError::Case::generationFailed,
         "Generation failed: Embedding hidden size 896 != config 1024"},
    };
    for (const auto& c : cases) {
        const fs::path file = folder / c.name;
        writeSparseEmbeddingTable(file, {}, c.sizeDelta, c.rows, c.width);
        const auto error = captureQwen3Error([&] { EmbeddingWeights{file}; });
        EXPECT_EQ(error.errorCase(), c.errorCase) << c.name;
        EXPECT_EQ(error.description(), c.description) << c.name;
    }

    const fs::path tiny = folder / "four-bytes";
    std::ofstream(tiny, std::ios::binary) << "abcd";
    // A table too short for its header is a damaged table, not a vocabulary.
    EXPECT_EQ(captureQwen3Error([&] { EmbeddingWeights{tiny}; }).description(),
              "Generation failed: Embedding file four-bytes holds 4 bytes, shorter than its 8-byte header");
    EXPECT_THROW(EmbeddingWeights{folder / "missing"}, std::system_error);
}

TEST(Qwen3VocabularyTest, LoadsInvertedAndRejectsAnythingButAnObjectOfIntegers) {
    const fs::path folder = freshFolder("vocabulary");
    const fs::path good = folder / "good.json";
    std::ofstream(good) << R"({"\u0120hello": 5, "a": 0, "\u00e4": 151643})";
    const auto vocabulary = Qwen3AsrModels::loadVocabulary(good);
    EXPECT_EQ(vocabulary.size(), 3u);
    EXPECT_EQ(vocabulary.at(5), "\xC4\xA0hello");
    EXPECT_EQ(vocabulary.at(151643), "\xC3\xA4");

    for (const char* text : {R"(["a", "b"])", R"({"a": "5"})", R"({"a": 1.5})", R"({"a": null})", "42"}) {
        const fs::path file = folder / "bad.json";
        std::ofstream(file, std::ios::trunc) << text;
        EXPECT_EQ(captureQwen3Error([&] { Qwen3AsrModels::loadVocabulary(file); }).errorCase(),
                  Qwen3AsrError::Case::invalidVocabulary)
            << text;
    }
    const fs::path broken = folder / "broken.json";
    std::ofstream(broken) << "{\"a\": ";
    EXPECT_THROW(Qwen3AsrModels::loadVocabulary(broken), foundation::JsonReadingError);
}

TEST(Qwen3AsrModelsTest, MissingPartsAreNamedAndTheFolderCountsCompleteWithAllFour) {
    const fs::path folder = freshFolder("missing-parts");
    EXPECT_FALSE(Qwen3AsrModels::modelsExist(folder));
    const auto error = captureQwen3Error([&] { Qwen3AsrModels::load(folder, coreml::MLComputeUnits::cpuOnly); });
    EXPECT_EQ(error.description(), "Qwen3-ASR model not found: qwen3_asr_audio_encoder");

    for (const char* name : {"qwen3_asr_audio_encoder.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc"})
        fs::create_directories(folder / name);
    std::ofstream(folder / "qwen3_asr_embeddings.bin") << "x";
    EXPECT_FALSE(Qwen3AsrModels::modelsExist(folder));
    std::ofstream(folder / "vocab.json") << "{}";
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
    // Present without force: returned at once, nothing fetched.
    EXPECT_EQ(Qwen3AsrModels::download(folder, false), folder);
    EXPECT_EQ(Qwen3AsrModels::defaultDirectory().filename(), "f32");
    EXPECT_EQ(Qwen3AsrModels::defaultDirectory().parent_path().filename(), "qwen3-asr-0.6b-coreml");
}

TEST(Qwen3AsrModelsTest, WithoutAHomeFolderTheModelsGoToTheTemporaryFolder) {
    // An account without a home: no HOME and no account entry (an unused user id, which only
    // the superuser can take on), in a child process so that nothing else is touched.
    if (::geteuid() != 0) GTEST_SKIP() << "taking on an unused user id needs the superuser";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::unsetenv("HOME");
        ::unsetenv("XDG_DATA_HOME");
        ::setenv("TMPDIR", "/tmp", 1);
        if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(2);
        try {
            ::_exit(Qwen3AsrModels::defaultDirectory() == fs::path("/tmp/Sonaric/Models/qwen3-asr-0.6b-coreml/f32") ? 0 : 1);
        } catch (...) {
            ::_exit(3);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace sonaric
