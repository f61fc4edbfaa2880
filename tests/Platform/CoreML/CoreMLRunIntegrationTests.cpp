// tools/coreml-run on model packages: compiled first, run, and the compiled copy removed.

#include "ModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>

namespace coreml {
namespace {

struct Run {
    int status = -1;
    std::string output;
};

/// Runs the tool with `arguments`, its temporary files in `temporary`; standard error joins the output.
Run coremlRun(const std::filesystem::path& temporary, const std::string& arguments) {
    Run run;
    const std::string command = "TMPDIR='" + temporary.string() + "' '" + COREML_RUN_PATH + "' " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 4096> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) run.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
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

}  // namespace
}  // namespace coreml
