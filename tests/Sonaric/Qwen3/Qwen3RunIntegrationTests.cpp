// The qwen3-run tool on the fixture models.
#include "Sonaric/Audio/AudioConverter.hpp"
#include "Sonaric/Audio/AudioWAV.hpp"
#include "Sonaric/Qwen3/Qwen3AsrManager.hpp"

#include "Qwen3TestFiles.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sys/wait.h>

namespace sonaric {
namespace {

namespace fs = std::filesystem;

std::pair<int, std::string> runTool(const std::string& arguments) {
    const std::string command = std::string(QWEN3_RUN_TOOL) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, {}};
    std::string output;
    std::array<char, 4096> buffer{};
    while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(Qwen3RunToolTest, PrintsTextTokensAndTimingsLikeTheLibrary) {
    const fs::path folder = testing::makeFixtureModelFolder("qwen3-run");
    std::vector<float> samples(24000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
    const fs::path audio = folder / "tone.wav";
    const auto wav = AudioWAV::data(samples, 16000);
    std::ofstream(audio, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));

    const auto [status, output] = runTool("'" + folder.string() + "' '" + audio.string() + "' --language de --max-new-tokens 6");
    ASSERT_EQ(status, 0) << output;
    const auto json = nlohmann::json::parse(output);

    Qwen3AsrManager manager;
    manager.loadModels(folder, coreml::MLComputeUnits::cpuOnly);
    // The same samples the tool reads back from the file.
    const auto decoded = AudioConverter().resampleAudioFile(audio);
    const auto expected = manager.transcribeDetailed(decoded, std::string("de"), 6);
    EXPECT_EQ(json["tokenIds"].get<std::vector<std::int32_t>>(), expected.tokenIds);
    EXPECT_EQ(json["text"], expected.text);
    EXPECT_EQ(json["promptLength"], expected.promptLength);
    EXPECT_DOUBLE_EQ(json["audioSeconds"].get<double>(), 1.5);
    for (const char* stage : {"load", "audio", "embed", "generate", "total"}) EXPECT_GE(json["timings"][stage].get<double>(), 0.0);

    const auto [missingStatus, missingOutput] = runTool("'" + (folder / "nowhere").string() + "' '" + audio.string() + "'");
    EXPECT_EQ(missingStatus, 1);
    EXPECT_NE(missingOutput.find("Qwen3-ASR model not found: qwen3_asr_audio_encoder"), std::string::npos) << missingOutput;
    EXPECT_EQ(runTool("'" + folder.string() + "' '" + audio.string() + "' --max-new-tokens many").first, 2);
}

}  // namespace
}  // namespace sonaric
