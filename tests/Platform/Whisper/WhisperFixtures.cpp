#include "WhisperFixtures.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace whisper::test {

std::filesystem::path fixtureDir() {
    return std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "whisper";
}

std::filesystem::path sharedFixtureDir() {
    return std::filesystem::path(MURMLY_SHARED_FIXTURES_DIR) / "whisper";
}

const nlohmann::json& expected() {
    static const nlohmann::json data = [] {
        std::ifstream in(fixtureDir() / "expected.json");
        return nlohmann::json::parse(in);
    }();
    return data;
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<float> readFloats(const std::filesystem::path& path) {
    const auto bytes = readBytes(path);
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

std::vector<float> readWav16(const std::filesystem::path& path) {
    const auto bytes = readBytes(path);
    // Walk the RIFF chunks to "data"; the generator writes plain 16-bit mono PCM.
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            std::vector<float> samples(std::min<std::size_t>(size, bytes.size() - at - 8) / 2);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                std::int16_t v = 0;
                std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);
                samples[i] = static_cast<float>(v) / 32768.0f;
            }
            return samples;
        }
        at += 8 + size + (size & 1);
    }
    throw std::runtime_error("no data chunk in " + path.string());
}

std::filesystem::path scratchDir(const std::string& name) {
    auto dir = std::filesystem::path(MURMLY_BINARY_DIR) / "test-scratch" / "whisper" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace whisper::test
