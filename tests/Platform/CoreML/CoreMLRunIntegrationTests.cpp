// tools/coreml-run on model packages: compiled first, run, and the compiled copy removed; and
// processes that load one model at once, or on another processor path, with its prepared-weights
// cache.

#include "ModelTestSupport.hpp"

#include "Platform/Compute/PrecisionRule.hpp"
#include "Platform/CoreML/Mil/ProgramModel.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>

namespace coreml {
namespace {

struct ToolRun {
    int status = -1;
    std::string output;
};

/// Starts the tool with `arguments`, its temporary files in `temporary` and `environment` (NAME=value
/// words) added; standard error joins the output, which finish() reads.
FILE* startCoremlRun(const std::filesystem::path& temporary, const std::string& arguments, const std::string& environment = {}) {
    const std::string command =
        "env TMPDIR='" + temporary.string() + "' " + environment + " '" + COREML_RUN_PATH + "' " + arguments + " 2>&1";
    return ::popen(command.c_str(), "r");
}

ToolRun finish(FILE* pipe) {
    ToolRun run;
    if (!pipe) return run;
    std::array<char, 4096> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) run.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

/// Runs the tool with `arguments`, its temporary files in `temporary`; standard error joins the output.
ToolRun coremlRun(const std::filesystem::path& temporary, const std::string& arguments, const std::string& environment = {}) {
    return finish(startCoremlRun(temporary, arguments, environment));
}

const std::filesystem::path kFixtures = std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "coreml";

TEST(CoreMLRun, CompilesAPackageRunsTheNamedFunctionAndCleansUp) {
    testing::TempFolder temp;
    const auto input = temp.path() / "input.json";
    std::ofstream(input) << R"({"x": {"shape": [1, 2], "values": [1.5, -4]}})";
    const auto scratch = temp.path() / "scratch";
    std::filesystem::create_directory(scratch);

    const auto run = coremlRun(scratch, "'" + (kFixtures / "two_functions.mlpackage").string() + "' '" + input.string() +
                                            "' --function plus_one");
    ASSERT_EQ(run.status, 0) << run.output;
    const auto json = nlohmann::json::parse(run.output.substr(run.output.find('{')));
    EXPECT_EQ(json["outputs"]["y"]["values"], nlohmann::json::parse("[2.5, -3.0]"));
    EXPECT_TRUE(std::filesystem::is_empty(scratch)) << "the compiled copy was left behind";
}

TEST(CoreMLRun, SaysWhatAPackageItCannotRunHolds) {
    testing::TempFolder temp;
    const auto package = temp.path() / "Network.mlpackage";
    std::filesystem::copy(kFixtures / "fp16_io.mlpackage", package, std::filesystem::copy_options::recursive);
    // A model file holding only a neural network (field 500, empty).
    std::ofstream(package / "Data" / "com.apple.CoreML" / "model.mlmodel", std::ios::binary | std::ios::trunc)
        << std::string("\x08\x05\xa2\x1f\x00", 5);
    const auto input = temp.path() / "input.json";
    std::ofstream(input) << "{}";
    const auto run = coremlRun(temp.path(), "'" + package.string() + "' '" + input.string() + "'");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("unsupported"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("neuralNetwork (500)"), std::string::npos) << run.output;
}

// The input of testing::writeCacheableModel as the tool reads it.
std::filesystem::path writeCacheableModelInput(const std::filesystem::path& folder) {
    const auto path = folder / "input.json";
    nlohmann::json input;
    input["x"]["shape"] = testing::kCacheableModelInputShape;
    input["x"]["values"] = testing::cacheableModelInput();
    std::ofstream(path) << input.dump();
    return path;
}

nlohmann::json outputsOf(const ToolRun& run) {
    const auto start = run.output.find('{');
    if (run.status != 0 || start == std::string::npos) return {};
    return nlohmann::json::parse(run.output.substr(start))["outputs"];
}

bool cacheablePathPreparesWeights() { return compute::reducedPrecisionForModel(3 * 1024 * 1024 + 1024 + 2 * 4096 * 1024); }

TEST(CoreMLRun, TwoProcessesLoadingOneModelAtOnceLeaveOneWholeCacheFile) {
    testing::TempFolder temp;
    const auto model = testing::writeCacheableModel(temp.path() / "Model.mlmodelc", 1);
    const auto input = writeCacheableModelInput(temp.path());
    const std::string environment = "XDG_CACHE_HOME='" + (temp.path() / "cache").string() + "'";
    const std::string arguments = "'" + model.string() + "' '" + input.string() + "'";
    FILE* one = startCoremlRun(temp.path(), arguments, environment);
    FILE* other = startCoremlRun(temp.path(), arguments, environment);
    const ToolRun first = finish(one), second = finish(other);
    ASSERT_EQ(first.status, 0) << first.output.substr(0, 2000);
    ASSERT_EQ(second.status, 0) << second.output.substr(0, 2000);
    const nlohmann::json outputs = outputsOf(first);
    EXPECT_EQ(outputs, outputsOf(second));

    std::vector<std::string> cacheFiles;
    for (const auto& entry : std::filesystem::directory_iterator(model)) {
        const std::string name = entry.path().filename().string();
        if (name.find("prepared") != std::string::npos) cacheFiles.push_back(name);
    }
    if (!cacheablePathPreparesWeights()) {
        EXPECT_TRUE(cacheFiles.empty());
        return;
    }
    EXPECT_EQ(cacheFiles, std::vector<std::string>{"prepared-main.weights"}) << "one file, and no writer's temporary file left";
    // The file is whole: a third load reads it and predicts what both processes did.
    ::setenv("XDG_CACHE_HOME", (temp.path() / "cache").c_str(), 1);
    const auto third = mil::ProgramModel::load(model, std::nullopt);
    EXPECT_EQ(third->preparedWeights().outcome, compute::PreparedWeightsCache::Outcome::read) << third->preparedWeights().problem;
    mil::Tensor x = mil::Tensor::make(mil::DType::fp32, testing::kCacheableModelInputShape);
    const auto values = testing::cacheableModelInput();
    std::copy(values.begin(), values.end(), x.f());
    for (const auto& [name, value] : third->run({{"x", x}}, nullptr)) {
        const auto expected = outputs[name]["values"].get<std::vector<float>>();
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), value.f(), value.f() + value.count())) << name;
    }
}

TEST(CoreMLRun, AProcessOnAnotherProcessorPathNeverReadsTheCacheOfThisOne) {
    testing::TempFolder temp;
    const auto model = testing::writeCacheableModel(temp.path() / "Model.mlmodelc", 1);
    const auto input = writeCacheableModelInput(temp.path());
    const std::string environment = "XDG_CACHE_HOME='" + (temp.path() / "cache").string() + "'";
    ASSERT_EQ(coremlRun(temp.path(), "'" + model.string() + "' '" + input.string() + "'", environment).status, 0);
    for (const char* path : {"MURMLY_CPU=avx2", "MURMLY_COMPUTE_FP32=1"}) {
        SCOPED_TRACE(path);
        // The same path on a copy of the model that has never been loaded.
        const auto fresh = temp.path() / path / "Model.mlmodelc";
        std::filesystem::create_directories(fresh.parent_path());
        std::filesystem::copy(model, fresh, std::filesystem::copy_options::recursive);
        std::filesystem::remove(fresh / "prepared-main.weights");
        const ToolRun cached = coremlRun(temp.path(), "'" + model.string() + "' '" + input.string() + "'", environment + " " + path);
        const ToolRun uncached = coremlRun(temp.path(), "'" + fresh.string() + "' '" + input.string() + "'", environment + " " + path);
        ASSERT_EQ(cached.status, 0) << cached.output.substr(0, 2000);
        EXPECT_EQ(outputsOf(cached), outputsOf(uncached));
    }
}

}  // namespace
}  // namespace coreml
