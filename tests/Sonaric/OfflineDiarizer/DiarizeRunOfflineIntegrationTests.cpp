// tools/diarize-run --offline on a recording of the fixture speakers, with the fixture models.

#include "Sonaric/Audio/AudioWAV.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

namespace sonaric {
namespace {

const std::filesystem::path fixtures = MURMLY_TEST_FIXTURES_DIR "/offline-diarizer";

struct Run {
    int status = -1;
    std::string output;
};

Run diarizeRun(const std::string& arguments) {
    Run run;
    FILE* pipe = ::popen((std::string("'") + DIARIZE_RUN_PATH + "' " + arguments + " 2>/dev/null").c_str(), "r");
    if (!pipe) return run;
    std::array<char, 4096> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) run.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class DiarizeRunOfflineTest : public ::testing::Test {
protected:
    // One folder per process: the tests of this fixture run in parallel and each removes its folder.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("diarize-run-offline-test-" + std::to_string(::getpid()));
    std::filesystem::path wav = dir / "two-tones.wav";
    void SetUp() override {
        std::filesystem::create_directories(dir);
        // The 300 Hz speaker for 9 s, then the 2000 Hz speaker.
        std::vector<float> audio(16000 * 20, 0.0f);
        for (size_t t = 0; t < audio.size(); ++t) {
            const double f = t < 16000 * 9 ? 300 : t >= 16000 * 10 ? 2000 : 0;
            audio[t] = static_cast<float>(0.3 * std::sin(2 * M_PI * f * static_cast<double>(t) / 16000));
        }
        const auto bytes = AudioWAV::data(audio, 16000);
        std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(DiarizeRunOfflineTest, PrintsTurnsHonoursSpeakerCountsAndExports) {
    const std::string models = "--offline --models '" + fixtures.string() + "' ";
    const auto run = diarizeRun(models + "--export '" + (dir / "e.json").string() + "' '" + wav.string() + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    const auto json = nlohmann::ordered_json::parse(run.output);
    ASSERT_EQ(json["segments"].size(), 2u);
    EXPECT_NEAR(json["segments"][0]["endTimeSeconds"].get<double>(), 9.0, 0.05);
    EXPECT_NEAR(json["segments"][1]["startTimeSeconds"].get<double>(), 10.0, 0.05);
    EXPECT_TRUE(json["timings"].contains("totalProcessingSeconds"));
    EXPECT_FALSE(nlohmann::json::parse(std::ifstream(dir / "e.json")).empty());

    const auto one = diarizeRun(models + "--num-speakers 1 '" + wav.string() + "'");
    ASSERT_EQ(one.status, 0);
    std::set<std::string> ids;
    const auto parsed = nlohmann::json::parse(one.output);
    for (const auto& s : parsed["segments"]) ids.insert(s["speakerId"].get<std::string>());
    EXPECT_EQ(ids.size(), 1u);
}

TEST_F(DiarizeRunOfflineTest, RefusesBadCountsAndMissingInput) {
    const std::string models = "--offline --models '" + fixtures.string() + "' ";
    EXPECT_EQ(diarizeRun(models + "--num-speakers 0 '" + wav.string() + "'").status, 2);
    EXPECT_EQ(diarizeRun(models + "--num-speakers 2 --min-speakers 1 '" + wav.string() + "'").status, 2);
    EXPECT_EQ(diarizeRun(models + "'" + (dir / "missing.wav").string() + "'").status, 1);
    EXPECT_EQ(diarizeRun("--offline --models '" + dir.string() + "' '" + wav.string() + "'").status, 1);
}

}  // namespace
}  // namespace sonaric
