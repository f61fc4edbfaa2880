// The detector fetching its model from a model hub on this machine, and the vad-run tool.

#include "Sonaric/ModelStore/ModelNames.hpp"
#include "Sonaric/VAD/VadManager.hpp"
#include "tests/support/FakeModelHub.hpp"
#include "tests/support/ModelStoreTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace sonaric {
namespace {

namespace fs = std::filesystem;
using murmly::test::FakeModelHub;

const fs::path fixtures = fs::path(MURMLY_TEST_FIXTURES_DIR) / "vad";
const std::string vadRepo = "Velarion/silero-vad-coreml";

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

nlohmann::json reference() { return nlohmann::json::parse(slurp(fixtures / "reference.json")); }

TEST(VadModelsTest, FetchesTheModelFromTheHubAndRunsIt) {
    test::ScopedEnvironment environment;
    environment.clearHubVariables();
    test::TemporaryFolder temporary;
    test::LogCapture log;
    FakeModelHub hub;
    const fs::path model = fixtures / ModelNames::VAD::sileroVadFile;
    for (const auto& entry : fs::recursive_directory_iterator(model)) {
        if (!entry.is_regular_file()) continue;
        hub.addFile(vadRepo, ModelNames::VAD::sileroVadFile + "/" + fs::relative(entry.path(), model).generic_string(),
                    slurp(entry.path()));
    }
    hub.start();
    environment.set("REGISTRY_URL", hub.baseURL());

    VadConfig config;
    config.computeUnits = coreml::MLComputeUnits::cpuOnly;
    VadManager manager(config, temporary.path());
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(log.contains("VadManager: VAD model loaded successfully"));
    const fs::path cached = temporary.path() / "Models" / "silero-vad-coreml" / ModelNames::VAD::sileroVadFile;
    EXPECT_EQ(slurp(cached / "weights" / "weight.bin"), slurp(model / "weights" / "weight.bin"));

    const auto results = manager.process(fixtures / "speech-and-silence.wav");
    ASSERT_EQ(results.size(), reference()["probabilities"].size());
    EXPECT_NEAR(results[3].probability, reference()["probabilities"][3].get<double>(), 1e-4);

    // A second manager finds the model in the cache: the hub is not asked again.
    const auto requests = hub.fileRequestPaths().size();
    VadManager again(config, temporary.path());
    EXPECT_TRUE(again.isAvailable());
    EXPECT_EQ(hub.fileRequestPaths().size(), requests);
}

TEST(VadModelsTest, AHubWithoutTheModelFailsTheInitializer) {
    test::ScopedEnvironment environment;
    environment.clearHubVariables();
    test::TemporaryFolder temporary;
    FakeModelHub hub;
    hub.addFile(vadRepo, "README.md", "nothing here");
    hub.start();
    environment.set("REGISTRY_URL", hub.baseURL());
    EXPECT_ANY_THROW(VadManager(VadConfig::defaults(), temporary.path()));
}

// Runs vad-run and returns its exit status and standard output.
std::pair<int, std::string> runTool(const std::string& arguments) {
    const std::string command = std::string(VAD_RUN_TOOL) + " " + arguments + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, {}};
    std::string output;
    std::array<char, 4096> buffer{};
    while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(VadRunToolTest, PrintsProbabilitiesSegmentsAndEvents) {
    const std::string model = (fixtures / ModelNames::VAD::sileroVadFile).string();
    const std::string audio = (fixtures / "speech-and-silence.wav").string();
    const auto [status, output] = runTool("'" + model + "' '" + audio + "'");
    ASSERT_EQ(status, 0) << output;
    const auto json = nlohmann::json::parse(output);
    const auto expected = reference();
    ASSERT_EQ(json["probabilities"].size(), expected["probabilities"].size());
    for (std::size_t i = 0; i < json["probabilities"].size(); ++i) {
        EXPECT_NEAR(json["probabilities"][i].get<double>(), expected["probabilities"][i].get<double>(), 1e-4) << i;
    }
    EXPECT_EQ(json["segments"], expected["segments"]);
    EXPECT_EQ(json["events"], expected["events"]);

    // Options change the segments only: without padding the regions start and end on chunk edges.
    const auto [tightStatus, tight] = runTool("'" + model + "' '" + audio + "' --padding 0");
    ASSERT_EQ(tightStatus, 0);
    const auto tightJson = nlohmann::json::parse(tight);
    EXPECT_EQ(tightJson["events"], expected["events"]);
    ASSERT_EQ(tightJson["segments"].size(), 2u);
    EXPECT_DOUBLE_EQ(tightJson["segments"][0]["startTime"].get<double>(), 8192 / 16000.0);

    EXPECT_EQ(runTool("'" + model + "' '" + audio + "' --padding -1").first, 1);
    EXPECT_EQ(runTool("'" + model + "' '" + audio + "' --padding").first, 2);
    EXPECT_EQ(runTool("'" + model + "' '" + (fixtures / "missing.wav").string() + "'").first, 1);
}

TEST(VadRunToolTest, RealNetworkFindsTheSpokenSentences) {
    const fs::path real = fs::path(MURMLY_TEST_FIXTURES_DIR) / "vad-real";
    const auto sentences = nlohmann::json::parse(slurp(real / "sentences.json"));
    const auto onnx = nlohmann::json::parse(slurp(real / "reference.json"));
    const auto [status, output] = runTool("'" + (real / ModelNames::VAD::sileroVadFile).string() + "' '" +
                                          (real / sentences["audio"].get<std::string>()).string() + "'");
    ASSERT_EQ(status, 0) << output;
    const auto json = nlohmann::json::parse(output);
    ASSERT_EQ(json["probabilities"].size(), onnx["probabilities"].size());
    for (std::size_t i = 0; i < json["probabilities"].size(); ++i) {
        EXPECT_NEAR(json["probabilities"][i].get<double>(), onnx["probabilities"][i].get<double>(), 1e-3) << i;
    }
    // One segment per sentence, from at most a chunk and the padding before it to at most two
    // chunks and the padding after it; one start and one end event around each.
    ASSERT_EQ(json["segments"].size(), sentences["sentences"].size()) << output;
    ASSERT_EQ(json["events"].size(), 2 * sentences["sentences"].size()) << output;
    for (std::size_t i = 0; i < json["segments"].size(); ++i) {
        const double start = sentences["sentences"][i]["startTime"].get<double>();
        const double end = sentences["sentences"][i]["endTime"].get<double>();
        const double segmentStart = json["segments"][i]["startTime"].get<double>();
        const double segmentEnd = json["segments"][i]["endTime"].get<double>();
        EXPECT_LE(segmentStart, start) << i;
        EXPECT_GT(segmentStart, start - 0.356 - 1e-9) << i;
        EXPECT_GE(segmentEnd, end) << i;
        EXPECT_LT(segmentEnd, end + 0.612 + 1e-9) << i;
        EXPECT_EQ(json["events"][2 * i]["kind"], "speechStart") << i;
        EXPECT_EQ(json["events"][2 * i + 1]["kind"], "speechEnd") << i;
    }
}

}  // namespace
}  // namespace sonaric
