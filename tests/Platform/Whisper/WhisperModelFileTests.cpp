// Reading model files: a good one, the real-format file without tensors, and broken ones.

#include "Platform/Whisper/Model.hpp"
#include "Platform/Whisper/whisper.h"
#include "WhisperFixtures.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

namespace whisper {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::int32_t readInt(const Bytes& b, std::size_t at) {
    std::int32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

void writeInt(Bytes& b, std::size_t at, std::int32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

struct Record {
    std::size_t header = 0;  // offset of n_dims
    std::size_t dims = 0;    // offset of ne[0]
    std::size_t name = 0;
    std::size_t data = 0;
    std::size_t end = 0;
};

// Offsets of the vocabulary count and of every tensor record, found by walking the file.
struct Layout {
    std::size_t vocabularyCount = 0;
    std::map<std::string, Record> records;
};

Layout walk(const Bytes& b) {
    Layout layout;
    const std::size_t nMel = static_cast<std::size_t>(readInt(b, 48));
    std::size_t at = 56 + nMel * 201 * 4;
    layout.vocabularyCount = at;
    const int count = readInt(b, at);
    at += 4;
    for (int i = 0; i < count; ++i) {
        at += 4 + static_cast<std::size_t>(readInt(b, at));
    }
    const int ftype = readInt(b, 44) % 1000;
    while (at < b.size()) {
        Record r;
        r.header = at;
        const int nDims = readInt(b, at);
        const int nameLength = readInt(b, at + 4);
        const int type = readInt(b, at + 8);
        r.dims = at + 12;
        std::size_t elements = 1;
        for (int d = 0; d < nDims; ++d) {
            elements *= static_cast<std::size_t>(readInt(b, r.dims + 4 * static_cast<std::size_t>(d)));
        }
        r.name = r.dims + 4 * static_cast<std::size_t>(nDims);
        r.data = r.name + static_cast<std::size_t>(nameLength);
        const std::size_t bytes = type == 0 ? elements * 4 : type == 1 ? elements * 2
                                : type == 6 ? elements / 32 * 22 : elements / 32 * 34;
        (void)ftype;
        r.end = r.data + bytes;
        layout.records[std::string(b.begin() + static_cast<std::ptrdiff_t>(r.name), b.begin() + static_cast<std::ptrdiff_t>(r.data))] = r;
        at = r.end;
    }
    return layout;
}

// The file with token 0's string replaced by `length` bytes, its length field to match: a file
// sound in every other part.
Bytes withFirstTokenOf(const Bytes& good, std::size_t vocabularyCount, std::uint32_t length) {
    Bytes b = good;
    const std::size_t at = vocabularyCount + 4;
    const auto old = static_cast<std::ptrdiff_t>(readInt(b, at));
    const auto start = b.begin() + static_cast<std::ptrdiff_t>(at + 4);
    b.insert(b.erase(start, start + old), length, 'a');
    writeInt(b, at, static_cast<std::int32_t>(length));
    return b;
}

std::filesystem::path tinyModel() {
    return test::fixtureDir() / "tiny-80-f16.bin";
}

TEST(WhisperModelFile, ReadsTheTinyModel) {
    auto model = Model::load(tinyModel());
    const HyperParameters& h = model->hparams();
    EXPECT_EQ(h.nVocab, 51865);
    EXPECT_EQ(h.nMels, 80);
    EXPECT_EQ(h.weightType, GgmlType::F16);
    EXPECT_EQ(model->tensorCount(), 7u + 15u * 2u + 4u + 24u * 3u);  // three decoder layers
    const Vocabulary& v = model->vocabulary();
    EXPECT_EQ(v.eot(), 50257);
    EXPECT_EQ(v.timestampBegin(), 50364);  // 99 languages
    EXPECT_EQ(v.languageCount(), 99);
    EXPECT_EQ(v.bytes(2425), " Hello");
    EXPECT_EQ(v.bytes(v.eot()), "");
    EXPECT_FALSE(v.languageIndex("yue"));  // the 100th language exists only in 51866-token models
    EXPECT_EQ(v.displayName(v.timestampBegin() + 50), "[_TT_50]");
}

TEST(WhisperModelFile, ReadsATokenStringAsLongAsATokenMayBe) {
    const Bytes good = test::readBytes(tinyModel());
    const auto path = test::scratchDir("long-token") / "model.bin";
    test::writeBytes(path, withFirstTokenOf(good, walk(good).vocabularyCount, Model::maxTokenBytes));
    const auto model = Model::loadWithoutTensors(path);
    EXPECT_EQ(model->vocabulary().bytes(0), std::string(Model::maxTokenBytes, 'a'));
    EXPECT_EQ(model->vocabulary().bytes(2425), " Hello");
}

TEST(WhisperModelFile, RealFileWithoutTensorsHasTheRealFiltersAndVocabulary) {
    const auto real = test::sharedFixtureDir() / "for-tests-ggml-tiny.bin";
    if (!std::filesystem::exists(real)) {
        GTEST_SKIP() << "shared fixtures absent";
    }
    auto header = Model::loadWithoutTensors(real);
    EXPECT_EQ(header->hparams().nVocab, 51865);
    EXPECT_EQ(header->hparams().nAudioState, 384);
    EXPECT_EQ(header->hparams().nMels, 80);
    // Our generated model took its filters and strings from openai's files: they must agree.
    auto tiny = Model::load(tinyModel());
    EXPECT_EQ(header->melFilters(), tiny->melFilters());
    ASSERT_EQ(header->vocabulary().storedStrings(), tiny->vocabulary().storedStrings());
    for (int i = 0; i < header->vocabulary().eot(); ++i) {
        ASSERT_EQ(header->vocabulary().bytes(i), tiny->vocabulary().bytes(i)) << "token " << i;
    }
    // As a model it is incomplete.
    try {
        Model::load(real);
        FAIL() << "loaded a model without tensors";
    } catch (const ModelFileError& error) {
        EXPECT_NE(std::string(error.what()).find("missing tensor"), std::string::npos) << error.what();
    }
    EXPECT_EQ(whisper_init_from_file_with_params(real.c_str(), whisper_context_default_params()), nullptr);
}

TEST(WhisperModelFile, BrokenFilesGiveNoContext) {
    const Bytes good = test::readBytes(tinyModel());
    const Layout layout = walk(good);
    const Record& lnBias = layout.records.at("decoder.ln.bias");
    const Record& embedding = layout.records.at("decoder.token_embedding.weight");
    const Record& last = std::max_element(layout.records.begin(), layout.records.end(), [](const auto& a, const auto& b) {
                             return a.second.header < b.second.header;
                         })->second;

    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* message;
        ModelFileErrorCase fault;
    };
    using F = ModelFileErrorCase;
    const std::vector<Case> cases = {
        {"bad magic", [](Bytes& b) { b[0] = 'x'; }, "bad magic", F::notAModel},
        {"empty file", [](Bytes& b) { b.clear(); }, "truncated", F::truncated},
        {"truncated header", [](Bytes& b) { b.resize(30); }, "truncated", F::truncated},
        {"truncated mel filters", [](Bytes& b) { b.resize(2000); }, "truncated", F::truncated},
        {"truncated vocabulary", [&](Bytes& b) { b.resize(layout.vocabularyCount + 5000); }, "truncated", F::truncated},
        {"truncated tensor data", [&](Bytes& b) { b.resize(b.size() - 3); }, "truncated", F::truncated},
        {"truncated record header", [&](Bytes& b) { b.resize(last.header + 6); }, "truncated", F::truncated},
        {"missing tensor", [&](Bytes& b) { b.resize(last.header); }, "missing tensor", F::damagedContents},
        {"unknown tensor name", [&](Bytes& b) { b[lnBias.data - 1] = 'z'; }, "unknown tensor", F::damagedContents},
        {"shape that does not fit", [&](Bytes& b) { writeInt(b, lnBias.dims, 17); }, "shape", F::damagedContents},
        {"huge dimension", [&](Bytes& b) { writeInt(b, embedding.dims + 4, 0x7fffffff); }, "out of range", F::damagedContents},
        {"negative dimension", [&](Bytes& b) { writeInt(b, embedding.dims, -16); }, "out of range", F::damagedContents},
        {"five dimensions", [&](Bytes& b) { writeInt(b, lnBias.header, 5); }, "dimensions", F::damagedContents},
        {"unknown tensor type", [&](Bytes& b) { writeInt(b, lnBias.header + 8, 23); }, "unsupported type", F::unsupported},
        {"huge name length", [&](Bytes& b) { writeInt(b, lnBias.header + 4, 1 << 30); }, "name length", F::damagedContents},
        {"vocabulary count mismatch", [&](Bytes& b) { writeInt(b, layout.vocabularyCount, 50256); }, "vocabulary block", F::damagedContents},
        {"huge token length", [&](Bytes& b) { writeInt(b, layout.vocabularyCount + 4, 0x7ffffff0); }, "truncated", F::truncated},
        {"token string longer than a token may be",
         [&](Bytes& b) { b = withFirstTokenOf(good, layout.vocabularyCount, Model::maxTokenBytes + 1); },
         "more than the 1024 a token may hold", F::damagedContents},
        {"token string claiming most of the file",
         [&](Bytes& b) { writeInt(b, layout.vocabularyCount + 4, static_cast<std::int32_t>(b.size() / 2)); },
         "a token may hold", F::damagedContents},
        {"n_vocab of another model", [](Bytes& b) { writeInt(b, 4, 51866); }, "decoder.token_embedding.weight", F::damagedContents},
        {"unsupported n_vocab", [](Bytes& b) { writeInt(b, 4, 1000); }, "n_vocab", F::unsupported},
        {"bad ftype", [](Bytes& b) { writeInt(b, 44, 5); }, "ftype", F::unsupported},
        {"heads that do not divide", [](Bytes& b) { writeInt(b, 16, 3); }, "n_audio_head", F::unsupported},
        {"mel bands of another model", [](Bytes& b) { writeInt(b, 40, 128); }, "mel filter block", F::damagedContents},
        {"zero layers", [](Bytes& b) { writeInt(b, 20, 0); }, "layer", F::unsupported},
        {"audio context", [](Bytes& b) { writeInt(b, 8, 3000); }, "n_audio_ctx", F::unsupported},
        {"state widths differ", [](Bytes& b) { writeInt(b, 28, 32); }, "state width", F::unsupported},
        {"tensor twice", [&](Bytes& b) {
             b.insert(b.end(), good.begin() + static_cast<std::ptrdiff_t>(lnBias.header),
                      good.begin() + static_cast<std::ptrdiff_t>(lnBias.end));
         }, "twice", F::damagedContents},
    };
    const auto dir = test::scratchDir("broken");
    for (const Case& c : cases) {
        Bytes bytes = good;
        c.damage(bytes);
        const auto path = dir / "model.bin";
        test::writeBytes(path, bytes);
        try {
            Model::load(path);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const ModelFileError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name << ": " << error.what();
            EXPECT_EQ(error.errorCase(), c.fault) << c.name << ": " << error.what();
        }
        EXPECT_EQ(whisper_init_from_file_with_params(path.c_str(), whisper_context_default_params()), nullptr) << c.name;
        // The check a download makes before it keeps a file finds the same fault without loading.
        try {
            Model::check(path);
            ADD_FAILURE() << c.name << ": passed the check";
        } catch (const ModelFileError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name << ": " << error.what();
            EXPECT_EQ(error.errorCase(), c.fault) << c.name << ": " << error.what();
        }
    }
    test::writeBytes(dir / "model.bin", good);
    EXPECT_NO_THROW(Model::check(dir / "model.bin"));
    EXPECT_EQ(whisper_init_from_file_with_params((dir / "absent.bin").c_str(), whisper_context_default_params()), nullptr);
    EXPECT_EQ(whisper_init_from_file_with_params(nullptr, whisper_context_default_params()), nullptr);
}

}  // namespace
}  // namespace whisper
