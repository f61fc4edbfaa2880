#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Sonaric/Audio/AudioWAV.hpp"
#include "TtsFixtureRepository.hpp"

namespace {

struct Run {
    int status;
    std::string output;
};

Run run(const std::string& arguments) {
    const std::string command = std::string(TTS_RUN_TOOL) + " " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    while (const auto n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

Run sentencePieceRun(const std::string& model, const std::string& input) {
    const auto inputFile = std::filesystem::temp_directory_path() / ("sentencepiece-run-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(inputFile) << input;
    const std::string command = std::string(SENTENCEPIECE_RUN_TOOL) + " " + model + " < " + inputFile.string() + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    while (const auto n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = pclose(pipe);
    std::filesystem::remove(inputFile);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace

TEST(TtsRunIntegrationTests, ClonesAVoiceAndSpeaksWithIt) {
    const TtsFixtureRepository fixture("tts-run");
    const auto dir = fixture.root();
    std::vector<float> speech(28800);
    for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = 0.4f * std::sin(0.03f * static_cast<float>(i));
    const auto wav = sonaric::AudioWAV::data(speech, 24000);
    std::ofstream((dir / "speech.wav").string(), std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));

    const std::string repo = "--repo " + fixture.repo().string();
    const auto cloned = run(repo + " --clone " + (dir / "speech.wav").string() + " --voice-out " + (dir / "voice.bin").string());
    ASSERT_EQ(cloned.status, 0);
    EXPECT_EQ(nlohmann::json::parse(cloned.output)["frames"], 15);  // 1.2 s padded to whole frames

    const auto spoken = run(repo + " --voice-file " + (dir / "voice.bin").string() +
                            " --text 'She sells sea shells daily.' --seed 3 --output " + (dir / "out.wav").string());
    ASSERT_EQ(spoken.status, 0) << spoken.output;
    const auto report = nlohmann::json::parse(spoken.output);
    EXPECT_GT(report["frames"].get<int>(), 0);
    EXPECT_EQ(std::filesystem::file_size(dir / "out.wav"), 44u + report["frames"].get<std::size_t>() * 1920 * 2);

    // Refusals: a voice name that is only a path step, audio too short to clone, a bad command line.
    EXPECT_EQ(run(repo + " --voice ../ --text hello --output " + (dir / "bad.wav").string()).status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.wav"));
    speech.resize(21600);  // 0.9 s
    const auto shortWav = sonaric::AudioWAV::data(speech, 24000);
    std::ofstream((dir / "short.wav").string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(shortWav.data()), static_cast<std::streamsize>(shortWav.size()));
    EXPECT_EQ(run(repo + " --clone " + (dir / "short.wav").string() + " --voice-out " + (dir / "short.bin").string()).status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "short.bin"));
    EXPECT_EQ(run("--text hello").status, 2);
}

TEST(TtsRunIntegrationTests, SpeaksWordsLongerThanTheKeyValueCache) {
    // One 600-character word (600 tokens: more than the cache's 512 positions), and 2,000
    // characters of long words, some of which fit a chunk only when cut.
    const TtsFixtureRepository fixture("tts-run-long");
    std::string word;
    for (int i = 0; i < 60; ++i) word += "abcdefghij";
    std::string text;
    for (int length : {150, 420, 90, 300, 260, 380, 200}) {
        if (!text.empty()) text += " ";
        for (int i = 0; i < length; ++i) text += static_cast<char>('a' + (i * 7 + length) % 26);
    }
    text += " " + std::string(2000 - text.size() - 2, 'x') + ".";
    ASSERT_EQ(text.size(), 2000u);
    for (const auto& spokenText : {word, text}) {
        const auto textFile = fixture.root() / "long.txt";
        std::ofstream(textFile) << spokenText;
        const auto out = fixture.root() / "long.wav";
        const auto spoken = run("--repo " + fixture.repo().string() + " --text \"$(cat " + textFile.string() + ")\" --seed 5 --output " +
                                out.string());
        ASSERT_EQ(spoken.status, 0) << spoken.output;
        EXPECT_GT(nlohmann::json::parse(spoken.output)["frames"].get<int>(), 0);
        EXPECT_TRUE(std::filesystem::exists(out));
    }
}

TEST(TtsRunIntegrationTests, SentencePieceRunPrintsIdsPerLine) {
    const std::string model = std::string(MURMLY_TEST_FIXTURES_DIR) + "/tts/tokenizer.model";
    const auto result = sentencePieceRun(model, "\"a b\"\n\"\"\n42\n");
    EXPECT_EQ(result.status, 1);  // the third line is not a string
    EXPECT_EQ(result.output, "[11,32]\n[]\nnull\n");
}
