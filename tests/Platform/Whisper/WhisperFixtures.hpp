#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace whisper::test {

std::filesystem::path fixtureDir();
std::filesystem::path sharedFixtureDir();

/// The expected outputs written by the fixture generator next to the model files.
const nlohmann::json& expected();

/// Samples of a 16-bit mono PCM WAV file as floats in [-1, 1).
std::vector<float> readWav16(const std::filesystem::path& path);

std::vector<float> readFloats(const std::filesystem::path& path);
std::vector<std::uint8_t> readBytes(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

/// A fresh folder under the build tree for files a test writes.
std::filesystem::path scratchDir(const std::string& name);

}  // namespace whisper::test
