#include "Qwen3TestFiles.hpp"

#include "Platform/Compute/Half.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <unistd.h>
#include <stdexcept>

namespace sonaric::testing {

namespace fs = std::filesystem;

void writeSparseEmbeddingTable(const fs::path& file, const std::map<std::int64_t, std::vector<std::uint16_t>>& halfRows,
                               std::int64_t sizeDelta, std::uint32_t rows, std::uint32_t width) {
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        const std::uint8_t header[8] = {
            std::uint8_t(rows), std::uint8_t(rows >> 8), std::uint8_t(rows >> 16), std::uint8_t(rows >> 24),
            std::uint8_t(width), std::uint8_t(width >> 8), std::uint8_t(width >> 16), std::uint8_t(width >> 24)};
        out.write(reinterpret_cast<const char*>(header), 8);
        for (const auto& [row, values] : halfRows) {
            out.seekp(static_cast<std::streamoff>(8 + row * 1024 * 2));
            for (std::uint16_t v : values) {
                const char bytes[2] = {char(v & 0xff), char(v >> 8)};
                out.write(bytes, 2);
            }
        }
        if (!out) throw std::runtime_error("cannot write " + file.string());
    }
    const auto size = static_cast<std::int64_t>(8 + std::int64_t(151936) * 1024 * 2) + sizeDelta;
    fs::resize_file(file, static_cast<std::uintmax_t>(size));
}

namespace {

/// Removes this process's folders when the test program ends.
struct FolderSweeper {
    std::vector<fs::path> folders;
    ~FolderSweeper() {
        std::error_code ignored;
        for (const auto& folder : folders) fs::remove_all(folder, ignored);
    }
};

}  // namespace

fs::path freshFolder(const std::string& name) {
    static FolderSweeper sweeper;
    // One folder per process: ctest runs the tests of one suite side by side.
    const fs::path folder = fs::path(MURMLY_BINARY_DIR) / "test-data" / "qwen3" / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    sweeper.folders.push_back(folder);
    return folder;
}

std::vector<std::uint16_t> fixtureEmbeddingRow(std::int64_t row) {
    std::vector<std::uint16_t> values(1024);
    for (std::int64_t i = 0; i < 1024; ++i)
        values[i] = compute::floatToHalf(static_cast<float>((31 * row + 17 * i) % 97 - 48) / 64.0f);
    return values;
}

fs::path makeFixtureModelFolder(const std::string& name, bool encoderAsPackage,
                                const std::map<std::int64_t, std::vector<std::uint16_t>>& replacedRows) {
    const fs::path source = fs::path(MURMLY_TEST_FIXTURES_DIR) / "qwen3";
    const fs::path folder = freshFolder(name);
    if (encoderAsPackage)
        fs::copy(source / "package-only" / "qwen3_asr_audio_encoder.mlpackage",
                 folder / "qwen3_asr_audio_encoder.mlpackage", fs::copy_options::recursive);
    else
        fs::copy(source / "qwen3_asr_audio_encoder.mlmodelc", folder / "qwen3_asr_audio_encoder.mlmodelc",
                 fs::copy_options::recursive);
    fs::copy(source / "qwen3_asr_decoder_stateful.mlmodelc", folder / "qwen3_asr_decoder_stateful.mlmodelc",
             fs::copy_options::recursive);
    fs::copy_file(source / "vocab.json", folder / "vocab.json");

    std::ifstream in(source / "reference.json");
    const auto reference = nlohmann::json::parse(in);
    std::map<std::int64_t, std::vector<std::uint16_t>> rows;
    for (const auto& range : reference["embeddingRowsNeeded"]["ranges"])
        for (std::int64_t r = range[0].get<std::int64_t>(); r <= range[1].get<std::int64_t>(); ++r)
            rows[r] = fixtureEmbeddingRow(r);
    for (const auto& r : reference["embeddingRowsNeeded"]["others"]) rows[r.get<std::int64_t>()] = fixtureEmbeddingRow(r);
    for (const auto& [r, row] : replacedRows) rows[r] = row;
    writeSparseEmbeddingTable(folder / "qwen3_asr_embeddings.bin", rows);
    return folder;
}

std::vector<std::vector<float>> fixtureMel(std::int64_t frames) {
    std::vector<std::vector<float>> mel(128, std::vector<float>(static_cast<std::size_t>(frames)));
    for (std::int64_t b = 0; b < 128; ++b)
        for (std::int64_t t = 0; t < frames; ++t)
            mel[b][t] = static_cast<float>((7 * b + 13 * t) % 23 - 11) / 8.0f;
    return mel;
}

}  // namespace sonaric::testing
