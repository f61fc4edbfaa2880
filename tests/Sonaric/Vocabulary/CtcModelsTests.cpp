// The CTC models through our Core ML runtime, on the fixtures of tools/vocabulary-fixtures (both
// variants: fp32 [1, 240000] and fp16 [240000] audio): a 0.1 s burst of the 8 kHz carrier at
// amplitude (k + 1) / 64 reads as token k, silence as the blank.

#include "Sonaric/ASR/AsrModelsError.hpp"
#include "Sonaric/Vocabulary/CtcKeywordSpotter.hpp"
#include "Sonaric/Vocabulary/CtcModels.hpp"
#include "VocabularyTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <iterator>

namespace sonaric {
namespace {

const std::filesystem::path fixtures = std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "vocabulary";
constexpr int blank = 1024;

nlohmann::json reference() {
    std::ifstream in(fixtures / "reference.json");
    return nlohmann::json::parse(in);
}

std::vector<float> recording(const std::vector<int>& tokens, std::size_t leadingSilence = testing::ctcFrameSamples) {
    return testing::ctcRecording(tokens, leadingSilence);
}

class CtcModelsTest : public ::testing::TestWithParam<CtcModelVariant> {
protected:
    void SetUp() override {
        const bool small = GetParam() == CtcModelVariant::ctc110m;
        models_ = std::make_unique<CtcModels>(CtcModels::loadDirect(fixtures / (small ? "ctc" : "ctc06b"), GetParam()));
    }
    std::unique_ptr<CtcModels> models_;
};
INSTANTIATE_TEST_SUITE_P(BothVariants, CtcModelsTest, ::testing::Values(CtcModelVariant::ctc110m, CtcModelVariant::ctc06b),
                         [](const auto& info) { return rawValue(info.param); });

TEST_P(CtcModelsTest, LogProbabilitiesMatchTheReference) {
    EXPECT_EQ(models_->vocabulary.size(), 1024u);
    EXPECT_EQ(models_->vocabulary.at(10), "\xE2\x96\x81k");
    const auto ref = reference();
    const auto result = CtcKeywordSpotter::computeChunkLogProbs(*models_, recording(ref["tokens"].get<std::vector<int>>()), blank);
    ASSERT_EQ(result.totalFrames, ref["frames"].get<int>());
    EXPECT_EQ(result.audioSamplesUsed, ref["samples"].get<int>());
    EXPECT_DOUBLE_EQ(result.frameDuration, ref["samples"].get<double>() / result.totalFrames / 16000.0);
    const auto columns = ref["columns"].get<std::vector<int>>();
    for (int f = 0; f < result.totalFrames; ++f) {
        const auto& row = result.logProbs[static_cast<std::size_t>(f)];
        ASSERT_EQ(row.size(), 1025u);
        EXPECT_EQ(std::max_element(row.begin(), row.end()) - row.begin(), ref["argmax"][f].get<int>()) << f;
        if (ref["rows"].contains(std::to_string(f))) {
            for (std::size_t c = 0; c < columns.size(); ++c) {
                const float expected = ref["rows"][std::to_string(f)][c].get<float>();
                EXPECT_NEAR(row[static_cast<std::size_t>(columns[c])], expected, 1e-3f * std::max(1.0f, std::abs(expected)));
            }
        }
    }
}

TEST_P(CtcModelsTest, SpottingFindsTermsInShortAndChunkedRecordings) {
    CtcKeywordSpotter spotter(*models_, static_cast<int>(models_->vocabulary.size()));
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {CustomVocabularyTerm("kube", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{10, 20, 1, 4}),
                        CustomVocabularyTerm("absent", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{600, 700, 800, 900})};
    const auto shortResult = spotter.spotKeywords(recording({10, 20, 1, 4}), vocabulary);
    ASSERT_EQ(shortResult.detections.size(), 1u);
    EXPECT_EQ(shortResult.detections[0].term.text, "kube");
    EXPECT_EQ(shortResult.detections[0].endFrame, 8);
    EXPECT_NEAR(shortResult.detections[0].score, 0.0f, 0.05f);

    // 20 s: two chunks, the word inside the second one only, frames in recording time.
    auto longAudio = recording({10, 20, 1, 4}, 16 * 16000);
    longAudio.resize(20 * 16000, 0.0f);
    const auto longResult = spotter.spotKeywords(longAudio, vocabulary);
    EXPECT_EQ(longResult.totalFrames, 200);
    EXPECT_NEAR(longResult.frameDuration, 0.1, 1e-9);
    ASSERT_EQ(longResult.detections.size(), 1u);
    // The alignment keeps the frame at which the whole sequence last improved: the last token's.
    EXPECT_NEAR(longResult.detections[0].startTime, 16.6, 1e-6);
}

TEST_P(CtcModelsTest, UnexpectedOutputRankIsAnError) {
    CtcModels bad = *models_;
    bad.encoder = coreml::MLModel::load(fixtures / "ctc-rank2" / "AudioEncoder.mlmodelc");
    try {
        CtcKeywordSpotter::computeChunkLogProbs(bad, recording({1}), blank);
        FAIL() << "rank 2 accepted";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Unexpected CTC output rank: [150, 1025]"), std::string::npos) << e.what();
    }
}

TEST(CtcModelsFiles, EncodersWithEitherHeadOutputGiveTheRawHeadsProbabilities) {
    // The fixture encoder's head copied under the other name, alone and beside the raw head
    // (which then holds different values): the raw head is read when present, the other one
    // otherwise.
    testing::ScratchFolder folder;
    const auto reference = CtcModels::loadDirect(fixtures / "ctc", CtcModelVariant::ctc110m);
    std::vector<float> audio(16000);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    const auto expected = CtcKeywordSpotter::computeChunkLogProbs(reference, audio, blank).logProbs;
    std::ifstream in(fixtures / "ctc" / "AudioEncoder.mlmodelc" / "model.mil");
    const std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
        return text;
    };
    const std::string onlyOther = replaced(program, "ctc_head_raw_output", "ctc_head_output");
    const std::string raw = "tensor<fp32, [1, 150, 1025]> ctc_head_raw_output = mul(";
    std::string both = replaced(program, "} -> (ctc_head_raw_output);", "} -> (ctc_head_raw_output, ctc_head_output);");
    both.insert(both.find("        } -> ("), "            tensor<fp32, [1, 150, 1025]> ctc_head_output = mul(x = squared, y = fp32(-0x1.0000000000000p+0))"
                                              "[name = string(\"ctc_head_output\")];\n");
    ASSERT_NE(both.find(raw), std::string::npos);
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{{"only ctc_head_output", onlyOther}, {"both", both}}) {
        const auto variant = folder.path() / (name == "both" ? "both" : "other");
        std::filesystem::copy(fixtures / "ctc", variant, std::filesystem::copy_options::recursive);
        std::ofstream(variant / "AudioEncoder.mlmodelc" / "model.mil", std::ios::trunc) << text;
        const auto models = CtcModels::loadDirect(variant, CtcModelVariant::ctc110m);
        const auto logProbs = CtcKeywordSpotter::computeChunkLogProbs(models, audio, blank).logProbs;
        ASSERT_EQ(logProbs.size(), expected.size()) << name;
        for (std::size_t f = 0; f < expected.size(); ++f) {
            for (std::size_t c = 0; c < expected[f].size(); ++c) ASSERT_NEAR(logProbs[f][c], expected[f][c], 1e-4) << name << " " << f << " " << c;
        }
    }
}

TEST(CtcModelsFiles, TheCompileFallbackLeavesNoTemporaryFolder) {
    // Models given as packages under the compiled names load only through the compiler, whose
    // private temporary folder goes once they are loaded.
    testing::ScratchFolder folder, temporary;
    const auto coreml = std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "coreml";
    std::filesystem::copy(coreml / "conv_stack.mlpackage", folder.path() / "MelSpectrogram.mlmodelc", std::filesystem::copy_options::recursive);
    std::filesystem::copy(coreml / "shape_ops.mlpackage", folder.path() / "AudioEncoder.mlmodelc", std::filesystem::copy_options::recursive);
    std::filesystem::copy_file(fixtures / "ctc" / "vocab.json", folder.path() / "vocab.json");
    const char* previous = std::getenv("TMPDIR");
    const std::string saved = previous ? previous : "";
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
    const auto models = CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m);
    if (previous) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
    EXPECT_TRUE(models.melSpectrogram && models.encoder);
    EXPECT_EQ(models.directory, folder.path());
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

TEST(CtcModelsFiles, ModelStoreLoadsACachedRepositoryAndDownloadKeepsAPresentOne) {
    testing::ScratchFolder folder;
    const auto repository = folder.path() / "parakeet-ctc-110m-coreml";
    std::filesystem::copy(fixtures / "ctc", repository, std::filesystem::copy_options::recursive);
    EXPECT_EQ(CtcModels::download(repository, CtcModelVariant::ctc110m), repository);
    const auto models = CtcModels::downloadAndLoad(repository, CtcModelVariant::ctc110m);
    EXPECT_TRUE(models.melSpectrogram && models.encoder);
    EXPECT_EQ(models.vocabulary.size(), 1024u);
    EXPECT_EQ(models.configuration.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
}

TEST(CtcModelsFiles, VocabularyWithCtcTokensFromTheModelStore) {
    testing::ScratchFolder data;
    const char* previous = std::getenv("XDG_DATA_HOME");
    const std::string saved = previous ? previous : "";
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    const auto repository = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    std::filesystem::create_directories(repository.parent_path());
    std::filesystem::copy(fixtures / "ctc", repository, std::filesystem::copy_options::recursive);
    std::ofstream(repository / "tokenizer_config.json") << "{}";
    std::ofstream(repository / "tokenizer.json") << R"({"pre_tokenizer": {"type": "Metaspace", "replacement": "▁"},
        "model": {"type": "Unigram", "vocab": [["▁k", -1.0], ["u", -1.0], ["b", -1.0], ["e", -1.0]]}})";
    const auto file = data.write("vocab.txt", "kube: cube\n!!!\n");
    const auto [vocabulary, models] = CustomVocabularyContext::loadWithCtcTokens(file.string(), CtcModelVariant::ctc110m);
    if (previous) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    ASSERT_EQ(vocabulary.terms.size(), 1u);  // "!!!" has no pieces and no unknown id: dropped
    EXPECT_EQ(vocabulary.terms[0].ctcTokenIds, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(vocabulary.terms[0].tokenIds.has_value());
    EXPECT_EQ(vocabulary.terms[0].aliases, std::vector<std::string>{"cube"});
    EXPECT_EQ(models.vocabulary.size(), 1024u);
}

TEST(CtcModelsFiles, MissingFilesAndVocabularyShapes) {
    testing::ScratchFolder folder;
    std::filesystem::copy(fixtures / "ctc" / "MelSpectrogram.mlmodelc", folder.path() / "MelSpectrogram.mlmodelc",
                          std::filesystem::copy_options::recursive);
    EXPECT_FALSE(CtcModels::modelsExist(folder.path()));
    try {
        CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc06b);
        FAIL() << "loaded without an encoder";
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.text(), "AudioEncoder");
    }
    EXPECT_THROW(CtcModels::loadVocabulary(folder.path()), AsrModelsError);
    folder.write("vocab.json", R"({"0": "a", "x": "b", "-3": "c", "+4": "d", "4x": "e"})");
    EXPECT_EQ(CtcModels::loadVocabulary(folder.path()), (std::map<int, std::string>{{-3, "c"}, {0, "a"}, {4, "d"}}));
    folder.write("vocab.json", R"(["a", "b"])");
    EXPECT_TRUE(CtcModels::loadVocabulary(folder.path()).empty());
    folder.write("vocab.json", R"({"0": 5})");
    EXPECT_TRUE(CtcModels::loadVocabulary(folder.path()).empty());
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b).filename(), "parakeet-ctc-0.6b-coreml");
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b).parent_path().filename(), "Models");
    EXPECT_EQ(ctcModelVariant("ctc110m"), CtcModelVariant::ctc110m);
    EXPECT_FALSE(ctcModelVariant("CTC110M").has_value());
}

}  // namespace
}  // namespace sonaric

#include "Sonaric/Vocabulary/CtcTokenizer.hpp"

namespace sonaric {
namespace {

TEST(CtcTokenizerTests, LoadingNamesWhatIsMissingOrUnreadable) {
    testing::ScratchFolder folder;
    auto failure = [&]() -> std::pair<CtcTokenizer::Error::Case, std::string> {
        try {
            CtcTokenizer::load(folder.path());
        } catch (const CtcTokenizer::Error& e) {
            return {e.kind(), e.what()};
        }
        ADD_FAILURE() << "loaded";
        return {};
    };
    using Case = CtcTokenizer::Error::Case;
    EXPECT_EQ(failure(), std::make_pair(Case::tokenizerNotFound, "tokenizer.json not found at " + folder.path().string()));
    folder.write("tokenizer.json", R"({"model": {"type": "Unigram", "vocab": [["<unk>", 0.0]]}})");
    EXPECT_EQ(failure(), std::make_pair(Case::missingFile, "Missing required file 'tokenizer_config.json' in " + folder.path().string()));
    folder.write("tokenizer_config.json", "{}");
    // A Unigram tokenizer without an unknown piece encodes an uncovered character to nothing.
    EXPECT_TRUE(CtcTokenizer::load(folder.path())->encode("x").empty());
    folder.write("tokenizer.json", R"({"normalizer": {"type": "NFKC"}, "model": {"type": "Unigram", "vocab": [["<unk>", 0.0]]}})");
    const auto [kind, text] = failure();
    EXPECT_EQ(kind, Case::initializationFailed);
    EXPECT_EQ(text.rfind("Failed to initialize HuggingFace tokenizer: ", 0), 0u) << text;
    EXPECT_NE(text.find("normalizer type \"NFKC\""), std::string::npos) << text;
    EXPECT_EQ(CtcTokenizer::defaultModelDirectory().filename(), "parakeet-ctc-110m-coreml");
}

TEST(CtcTokenizerTests, EncodesWithTheFolderTokenizer) {
    // SentencePiece folders of both model types, and a byte-level BPE folder.
    const auto pieces = std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "tokenizers" / "sentencepiece";
    std::ifstream stream(pieces / "reference.json");
    const auto reference = nlohmann::json::parse(stream);
    for (const char* model : {"bpe", "unigram"}) {
        const auto& first = reference.at(model).at(0);
        EXPECT_EQ(CtcTokenizer::load(pieces / model)->encode(first.at("text")), first.at("ids").get<std::vector<int>>()) << model;
    }
    const auto tokenizer = CtcTokenizer::load(std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "languagemodel" / "tiny-qwen2");
    EXPECT_FALSE(tokenizer->encode("hello world").empty());
    EXPECT_TRUE(tokenizer->encode("").empty());
}

}  // namespace
}  // namespace sonaric
