#include "Qwen3TestFiles.hpp"

#include <fstream>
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

fs::path freshFolder(const std::string& name) {
    const fs::path folder = fs::path(MURMLY_BINARY_DIR) / "test-data" / "qwen3" / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

}  // namespace sonaric::testing
