#include "Sonaric/Diagnostics/SystemInfo.hpp"
#include "Sonaric/Diagnostics/SystemInfoReporter.hpp"

#include "Platform/Foundation/LogSink.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace sonaric {
namespace {

namespace fs = std::filesystem;

class SystemInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("murmly-sysinfo-" + std::to_string(std::random_device{}()));
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path write(const std::string& name, const std::string& contents) {
        std::ofstream(folder_ / name) << contents;
        return folder_ / name;
    }

    fs::path folder_;
};

TEST_F(SystemInfoTest, ChipFallsBackFromBrandToModelToUnknown) {
    auto cpuinfo = write("cpuinfo",
                         "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
                         "\nprocessor\t: 1\nmodel name\t: second\n");
    auto noModelName = write("cpuinfo-arm", "processor\t: 0\nBogoMIPS\t: 48.00\n");
    auto product = write("product_name", "Standard PC (Q35 + ICH9, 2009)\n");
    auto blank = write("blank", "  \n");

    EXPECT_EQ(SystemInfo::cpuBrand(cpuinfo), "Intel(R) Xeon(R) CPU @ 2.20GHz");
    EXPECT_EQ(SystemInfo::cpuBrand(noModelName), std::nullopt);
    EXPECT_EQ(SystemInfo::hostModel(product), "Standard PC (Q35 + ICH9, 2009)");
    EXPECT_EQ(SystemInfo::hostModel(blank), std::nullopt);
    EXPECT_EQ(SystemInfo::hostModel(folder_ / "absent"), std::nullopt);

    EXPECT_EQ(SystemInfo::chipDescription("Brand", "Model"), "Brand");
    EXPECT_EQ(SystemInfo::chipDescription(std::nullopt, "Model"), "Model");
    EXPECT_EQ(SystemInfo::chipDescription(" ", "Model"), "Model");
    EXPECT_EQ(SystemInfo::chipDescription(std::nullopt, std::nullopt), "UnknownChip");
}

TEST_F(SystemInfoTest, StatusFieldsAreReadInBytes) {
    auto status = write("status", "Name:\ttest\nVmHWM:\t   20480 kB\nVmRSS:\t   10240 kB\nVmSwap:\tbroken\n");
    EXPECT_EQ(SystemInfo::statusFieldBytes(status, "VmRSS"), 10240u * 1024u);
    EXPECT_EQ(SystemInfo::statusFieldBytes(status, "VmHWM"), 20480u * 1024u);
    EXPECT_EQ(SystemInfo::statusFieldBytes(status, "VmSwap"), std::nullopt);
    EXPECT_EQ(SystemInfo::statusFieldBytes(status, "VmData"), std::nullopt);

    auto resident = SystemInfo::residentMemoryBytes();
    auto peak = SystemInfo::peakResidentMemoryBytes();
    ASSERT_TRUE(resident && peak);
    EXPECT_GT(*resident, 0u);
    EXPECT_GE(*peak, *resident);
}

TEST_F(SystemInfoTest, MemoryIsFormattedInBinaryUnits) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {1023, "1023 bytes"},
        {1024, "1 KB"},
        {1536 * 1024, "1.5 MB"},
        {24ull << 30, "24 GB"},
        {(16ull << 30) + (512ull << 20), "16.5 GB"},
        {3ull << 40, "3 TB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(SystemInfo::formatMemory(bytes), text) << bytes;
    }
}

TEST_F(SystemInfoTest, SummaryHasEveryFieldInOrder) {
    EXPECT_THAT(SystemInfo::summary(),
                ::testing::MatchesRegex("Linux .+, arch=[a-z0-9_]+, chip=.+, cores=[0-9]+/[0-9]+, mem=.+, rosetta=false"));
    EXPECT_TRUE(SystemInfo::sysctlString("kernel.ostype").has_value());
    for (const char* refused : {"", "..kernel", "kernel/../../etc/passwd", "kernel..ostype", "kernel.ostype."}) {
        EXPECT_EQ(SystemInfo::sysctlString(refused), std::nullopt) << refused;
    }
    EXPECT_EQ(SystemInfo::sysctlString("machdep.cpu.brand_string"), std::nullopt);
}

TEST_F(SystemInfoTest, TheHostIsLoggedOnceThroughTheFirstCaller) {
    std::vector<std::string> logged;
    auto previous = foundation::LogSink::setWriter(
        [&](foundation::LogSink::Type type, const std::string&, const std::string& category, const std::string& message) {
            EXPECT_EQ(type, foundation::LogSink::Type::info);
            logged.push_back(category + ": " + message);
        });
    SystemInfoReporter reporter;
    reporter.logOnce(AppLogger("AsrModels"));
    reporter.logOnce(AppLogger("DownloadUtils"));
    reporter.logOnce(AppLogger("VadManager"));
    foundation::LogSink::setWriter(previous);

    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], ::testing::StartsWith("AsrModels: Host environment: Linux "));
    EXPECT_EQ(&SystemInfoReporter::shared(), &SystemInfoReporter::shared());
}

}  // namespace
}  // namespace sonaric
