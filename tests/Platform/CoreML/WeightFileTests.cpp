// Blob storage: every field of a record is checked against the file and the declaration, and
// the sub-byte types unpack LSB first.

#include "ModelTestSupport.hpp"
#include "tools/model-writer/WeightFileWriter.hpp"

#include "Platform/CoreML/Mil/WeightFile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

namespace coreml {
namespace {

using mil::DType;
using mil::WeightFile;

std::filesystem::path writeBytes(const testing::TempFolder& folder, const std::vector<std::uint8_t>& bytes) {
    const auto path = folder.path() / "weight.bin";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

void patch32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }
void patch64(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value) { std::memcpy(bytes.data() + at, &value, 8); }

TEST(WeightFile, ReadsFloatAndHalfBlobs) {
    testing::TempFolder folder;
    modelwriter::WeightFileWriter writer;
    const auto floats = writer.addFloats({1.5f, -2.0f, 3.25f});
    const auto halves = writer.add(1, {0x00, 0x3c, 0x00, 0xc0, 0x01, 0x00});  // 1, -2, smallest subnormal
    auto file = WeightFile::open(writeBytes(folder, writer.bytes()));
    const auto f = file->read(floats, DType::fp32, {3});
    EXPECT_EQ(f.toFloats(), (std::vector<float>{1.5f, -2.0f, 3.25f}));
    const auto h = file->read(halves, DType::fp16, {1, 3});
    EXPECT_EQ(h.toFloats(), (std::vector<float>{1.0f, -2.0f, 5.9604645e-08f}));
}

// A weight file cut short after it was opened (copied over by hand or rewritten in place by a sync
// tool while a model loads): each way of reading a blob that now lies past its end fails with an
// error naming the file, and the process lives on.
TEST(WeightFile, AFileCutShortWhileOpenFailsTheReadNotTheProcess) {
    testing::TempFolder folder;
    modelwriter::WeightFileWriter writer;
    writer.addRandomHalves(1 << 20, 0.25f);
    const auto floats = writer.addFloats(std::vector<float>(1 << 18, 0.5f));
    const auto path = writeBytes(folder, writer.bytes());
    struct Case {
        const char* name;
        std::function<void(const WeightFile&)> read;
    };
    const Case cases[] = {
        {"halves widened", [](const WeightFile& f) { f.read(64, DType::fp16, {1 << 20}); }},
        {"floats", [&](const WeightFile& f) { f.read(floats, DType::fp32, {1 << 18}); }},
        {"halves as stored", [](const WeightFile& f) { f.storedData(64, DType::fp16, {1 << 20}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(folder, writer.bytes());
        auto file = WeightFile::open(path);
        std::filesystem::resize_file(path, 4096);
        try {
            c.read(*file);
            ADD_FAILURE() << "read past the end of the file";
        } catch (const MLModelError& e) {
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("ended before"), std::string::npos) << e.what();
        }
    }
}

// The streaming writer (full-size benchmark models) gives the same file as the in-memory one, so
// the interpreter reads back what the benchmarks write.
TEST(WeightFile, StreamedAndInMemoryWritersAgree) {
    testing::TempFolder folder;
    const auto streamedPath = folder.path() / "streamed.bin";
    modelwriter::WeightFileWriter streamed(streamedPath);
    modelwriter::WeightFileWriter memory;
    for (auto* writer : {&streamed, &memory}) {
        EXPECT_EQ(writer->addHalves({0.5f, -1.0f, 65504.0f}), 64u);
        writer->addRandomHalves(70000, 0.25f);
        writer->addFloats({3.0f});
    }
    streamed.close();
    std::ifstream in(streamedPath, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes, memory.bytes());
    auto file = WeightFile::open(streamedPath);
    EXPECT_EQ(file->read(64, DType::fp16, {3}).toFloats(), (std::vector<float>{0.5f, -1.0f, 65504.0f}));
    const auto random = file->read(192, DType::fp16, {70000}).toFloats();
    EXPECT_LE(*std::max_element(random.begin(), random.end()), 0.25f);
    EXPECT_GE(*std::min_element(random.begin(), random.end()), -0.25f);
    EXPECT_NE(random.front(), random.back());
}

TEST(WeightFile, UnpacksSubByteTypesLsbFirst) {
    struct Case {
        const char* name;
        std::uint32_t code;
        DType dtype;
        std::vector<std::uint8_t> data;
        std::uint64_t padding;
        std::vector<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"int4 with sign", 8, DType::int4, {0x87, 0xF0, 0x01}, 4, {7, -8, 0, -1, 1}},
        {"uint2", 10, DType::uint2, {0b11100100, 0b00000010}, 2, {0, 1, 2, 3, 2, 0, 0}},
        {"uint3 across bytes", 12, DType::uint3, {0b10001101, 0b00000011}, 4, {5, 1, 6, 1}},
        {"uint6 across bytes", 13, DType::uint6, {0xFF, 0x0F, 0x3C}, 0, {63, 63, 0, 15}},
        {"uint1 odd count", 9, DType::uint1, {0b00000101}, 5, {1, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        modelwriter::WeightFileWriter writer;
        const auto offset = writer.add(c.code, c.data, c.padding);
        auto file = WeightFile::open(writeBytes(folder, writer.bytes()));
        EXPECT_EQ(file->read(offset, c.dtype, {static_cast<std::int64_t>(c.expected.size())}).toInts(), c.expected);
    }
}

TEST(WeightFile, RejectsInconsistentBlobsAsDamaged) {
    modelwriter::WeightFileWriter writer;
    const auto offset = writer.addFloats({1, 2, 3, 4});
    const auto good = writer.bytes();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint64_t offset;
        DType dtype;
        std::vector<std::int64_t> shape;
        const char* message;
    };
    auto changed = [&](auto edit) {
        auto b = good;
        edit(b);
        return b;
    };
    const std::vector<Case> cases = {
        {"wrong sentinel", changed([&](auto& b) { patch32(b, offset, 0xCAFEBABE); }), offset, DType::fp32, {4}, "sentinel"},
        {"type mismatch", good, offset, DType::fp16, {8}, "does not match the declared type"},
        {"record past the end", good, good.size() - 10, DType::fp32, {4}, "past the end"},
        {"offset far past the end", good, std::uint64_t{1} << 62, DType::fp32, {4}, "past the end"},
        {"data past the end", changed([&](auto& b) { patch64(b, offset + 8, 1 << 20); }), offset, DType::fp32, {4}, "past the end"},
        {"data offset overflow", changed([&](auto& b) { patch64(b, offset + 16, ~std::uint64_t{0} - 4); }), offset, DType::fp32, {4}, "past the end"},
        {"count mismatch", good, offset, DType::fp32, {5}, "needs 5"},
        {"truncated file", std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(offset) + 64 + 8), offset,
         DType::fp32, {4}, "past the end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        auto file = WeightFile::open(writeBytes(folder, c.bytes));
        try {
            file->read(c.offset, c.dtype, c.shape);
            ADD_FAILURE() << "accepted";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.code(), MLModelError::Code::damaged);
            EXPECT_NE(e.description().find(c.message), std::string::npos) << e.description();
            EXPECT_NE(e.description().find("weight.bin"), std::string::npos);
        }
    }
}

TEST(WeightFile, RejectsBadHeaders) {
    modelwriter::WeightFileWriter writer;
    writer.addFloats({1});
    auto wrongVersion = writer.bytes();
    patch32(wrongVersion, 4, 1);
    for (const auto& bytes : {wrongVersion, std::vector<std::uint8_t>(20, 0)}) {
        testing::TempFolder folder;
        EXPECT_THROW(WeightFile::open(writeBytes(folder, bytes)), MLModelError);
    }
}

}  // namespace
}  // namespace coreml
