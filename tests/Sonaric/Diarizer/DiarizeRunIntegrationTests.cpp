// tools/diarize-run on the fixture recording with the fixture models, and its refusals.

#include "DiarizerTestSupport.hpp"
#include "Sonaric/Diarizer/Speaker.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace sonaric {
namespace {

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

TEST(DiarizeRunTest, PrintsTheTurnsOfTheRecording) {
    const std::string folder = diarizertest::fixtureFolder().string();
    const auto run = diarizeRun("--online --debug --models '" + folder + "' '" + folder + "/three_voices.flac'");
    ASSERT_EQ(run.status, 0) << run.output;
    const auto json = nlohmann::ordered_json::parse(run.output);
    const auto& expected = diarizertest::reference()["segments"];
    ASSERT_EQ(json["segments"].size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const auto& s = json["segments"][k];
        std::vector<std::string> keys;
        for (const auto& item : s.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"speakerId", "startTimeSeconds", "endTimeSeconds", "qualityScore"}));
        EXPECT_EQ(s["speakerId"], expected[k]["speakerId"]);
        EXPECT_NEAR(s["startTimeSeconds"].get<double>(), expected[k]["startTimeSeconds"].get<double>(), 0.017);
    }
    EXPECT_EQ(json["speakerDatabase"].size(), 3u);
    EXPECT_TRUE(json["timings"].contains("totalProcessingSeconds"));

    // The database after the run, each speaker in its stored form, down to the embeddings.
    ASSERT_EQ(json["speakers"].size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        const auto& record = json["speakers"][k];
        const Speaker speaker = Speaker::fromJson(record);
        EXPECT_EQ(speaker.id(), std::to_string(k + 1));
        EXPECT_EQ(speaker.toJson(), record);
        EXPECT_EQ(record["currentEmbedding"], json["speakerDatabase"][speaker.id()]);
        EXPECT_EQ(speaker.currentEmbedding.size(), 256u);
        EXPECT_FALSE(speaker.rawEmbeddings.empty());
        EXPECT_GE(speaker.updateCount, 1);
    }
}

TEST(DiarizeRunTest, SortformerModeStreamedOrWhole) {
    const std::string models = (std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "sortformer").string();
    const std::string audio = diarizertest::fixtureFolder().string() + "/three_voices.flac";
    const auto whole = diarizeRun("--sortformer --models '" + models + "' '" + audio + "'");
    ASSERT_EQ(whole.status, 0) << whole.output;
    const auto wholeJson = nlohmann::ordered_json::parse(whole.output);
    EXPECT_EQ(wholeJson["mode"], "whole");
    EXPECT_EQ(wholeJson["preset"], "default");
    EXPECT_EQ(wholeJson["frames"], 307);
    const auto& segments = wholeJson["segments"];
    ASSERT_EQ(segments.size(), 7u);
    EXPECT_EQ(segments[0]["speakerLabel"], "Speaker 0");
    EXPECT_NEAR(segments[0]["startTimeSeconds"].get<double>(), 0.48, 0.081);
    EXPECT_EQ(segments[3]["speakerIndex"], 2);

    const auto streamed =
        diarizeRun("--sortformer --preset nvidiaLowLatency --stream 0.3 --models '" + models + "' '" + audio + "'");
    ASSERT_EQ(streamed.status, 0) << streamed.output;
    const auto streamedJson = nlohmann::ordered_json::parse(streamed.output);
    EXPECT_EQ(streamedJson["mode"], "stream");
    EXPECT_EQ(streamedJson["segments"].size(), 7u);
    EXPECT_EQ(diarizeRun("--sortformer --preset fast '" + audio + "'").status, 2);
    EXPECT_EQ(diarizeRun("--stream 1 '" + audio + "'").status, 2);
}

TEST(DiarizeRunTest, RefusesWhatItCannotDo) {
    EXPECT_EQ(diarizeRun("").status, 2);
    EXPECT_EQ(diarizeRun("--num-speakers 2 x.wav").status, 2);  // speaker counts need --offline
    EXPECT_EQ(diarizeRun("--sortformer").status, 2);
    test::TemporaryFolder temporary;
    const std::string folder = diarizertest::fixtureFolder().string();
    EXPECT_EQ(diarizeRun("--models '" + folder + "' '" + (temporary.path() / "missing.wav").string() + "'").status, 1);
    EXPECT_EQ(diarizeRun("--models '" + temporary.path().string() + "' '" + folder + "/three_voices.flac'").status, 1);
}

}  // namespace
}  // namespace sonaric
