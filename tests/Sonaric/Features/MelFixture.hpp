#pragma once

// Reads the reference log-mel fixtures that tools/mel/reference_mel.py writes.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace meltest {

struct MelCase {
    std::string name;
    std::vector<float> input;
    float lastAudioSample = 0.0f;
    int nemoCenteredFrames = 0;
    int nemoComputeFrames = 0;
    int whisperFrames = 0;
    std::vector<float> nemoCentered;  // 128 x nemoCenteredFrames, band-major
    std::vector<float> nemoCompute;   // 128 x nemoComputeFrames, band-major
    std::vector<float> whisper;       // 128 x whisperFrames, band-major
};

inline std::filesystem::path melFixtureDirectory() { return std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "mel"; }

inline std::vector<float> readFloats(const std::filesystem::path& path, std::size_t expectedCount) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open " + path.string());
    std::vector<float> values(expectedCount);
    file.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(expectedCount * sizeof(float)));
    if (file.gcount() != static_cast<std::streamsize>(expectedCount * sizeof(float)) || file.peek() != EOF) {
        throw std::runtime_error(path.string() + " does not hold " + std::to_string(expectedCount) + " floats");
    }
    return values;
}

inline std::vector<MelCase> loadMelCases() {
    const auto directory = melFixtureDirectory();
    std::ifstream manifestFile(directory / "manifest.json");
    if (!manifestFile) throw std::runtime_error("cannot open " + (directory / "manifest.json").string());
    const auto manifest = nlohmann::json::parse(manifestFile);
    std::vector<MelCase> cases;
    for (const auto& entry : manifest.at("cases")) {
        MelCase c;
        c.name = entry.at("name").get<std::string>();
        c.lastAudioSample = entry.at("lastAudioSample").get<float>();
        c.nemoCenteredFrames = entry.at("nemoCenteredFrames").get<int>();
        c.nemoComputeFrames = entry.at("nemoComputeFrames").get<int>();
        c.whisperFrames = entry.at("whisperFrames").get<int>();
        c.input = readFloats(directory / (c.name + "_input.f32"), entry.at("samples").get<std::size_t>());
        c.nemoCentered = readFloats(directory / (c.name + "_nemo_centered.f32"), 128u * c.nemoCenteredFrames);
        c.nemoCompute = readFloats(directory / (c.name + "_nemo_compute.f32"), 128u * c.nemoComputeFrames);
        c.whisper = readFloats(directory / (c.name + "_whisper.f32"), 128u * c.whisperFrames);
        cases.push_back(std::move(c));
    }
    return cases;
}

}  // namespace meltest
