#include "Sonaric/Diagnostics/PerformanceMonitor.hpp"

#include "Platform/Foundation/LogSink.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace sonaric {
namespace {

ASRPerformanceMetrics sampleMetrics() {
    ASRPerformanceMetrics metrics;
    metrics.preprocessorTime = 0.1234;
    metrics.encoderTime = 0.5;
    metrics.decoderTime = 0.25;
    metrics.totalProcessingTime = 1.0;
    metrics.rtfx = 30.0f;
    metrics.peakMemoryMB = 512.0f;
    return metrics;
}

TEST(ASRPerformanceMetricsTest, SummaryListsEveryFigure) {
    ASRPerformanceMetrics metrics = sampleMetrics();
    EXPECT_EQ(metrics.summary(),
              "Performance Metrics:\n"
              "- Preprocessor: 0.123s\n"
              "- Encoder: 0.500s\n"
              "- Decoder: 0.250s\n"
              "- Total: 1.000s\n"
              "- RTFx: 30.0x real-time\n"
              "- Peak Memory: 512.0 MB\n"
              "- GPU Utilization: N/A");
    metrics.gpuUtilization = 42.25f;
    EXPECT_THAT(metrics.summary(), ::testing::EndsWith("- GPU Utilization: 42.2%"));
}

TEST(ASRPerformanceMetricsTest, JsonWritesGpuUtilizationOnlyWhenPresent) {
    ASRPerformanceMetrics metrics = sampleMetrics();
    nlohmann::json json = metrics;
    EXPECT_FALSE(json.contains("gpuUtilization"));
    EXPECT_EQ(json.at("preprocessorTime"), 0.1234);
    EXPECT_EQ(json.get<ASRPerformanceMetrics>(), metrics);

    metrics.gpuUtilization = 12.5f;
    EXPECT_EQ(nlohmann::json(metrics).get<ASRPerformanceMetrics>(), metrics);

    json.erase("rtfx");
    EXPECT_THROW(json.get<ASRPerformanceMetrics>(), nlohmann::json::exception);
}

TEST(PerformanceMonitorTest, MeasuredOperationsAreRecordedAggregatedAndLogged) {
    std::vector<std::string> logged;
    auto previous = foundation::LogSink::setWriter(
        [&](foundation::LogSink::Type, const std::string&, const std::string& category, const std::string& message) {
            if (category == "Performance") {
                logged.push_back(message);
            }
        });
    PerformanceMonitor monitor;
    EXPECT_EQ(monitor.getAggregatedMetrics(), std::nullopt);

    auto [value, metrics] = monitor.measureOperation("transcribe", 15.0f, [] { return 42; });
    auto [text, seconds] = monitor.measureComponent("encoder", [] { return std::string("done"); });
    EXPECT_THROW(monitor.measureOperation("broken", 1.0f, []() -> int { throw std::runtime_error("model"); }),
                 std::runtime_error);
    foundation::LogSink::setWriter(previous);

    EXPECT_EQ(value, 42);
    EXPECT_EQ(text, "done");
    EXPECT_GE(seconds, 0.0);
    EXPECT_EQ(metrics.preprocessorTime, 0.0);
    EXPECT_EQ(metrics.gpuUtilization, std::nullopt);
    EXPECT_GT(metrics.peakMemoryMB, 0.0f);  // this process has a resident size
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], ::testing::StartsWith("transcribe completed: Performance Metrics:\n"));

    auto aggregated = monitor.getAggregatedMetrics();
    ASSERT_TRUE(aggregated);
    EXPECT_EQ(aggregated->sampleCount, 1);  // the failed operation recorded nothing
    EXPECT_EQ(aggregated->maxMemoryMB, metrics.peakMemoryMB);

    monitor.reset();
    EXPECT_EQ(monitor.getAggregatedMetrics(), std::nullopt);
}

TEST(AggregatedMetricsTest, SummaryListsTheAverages) {
    AggregatedMetrics aggregated{25.25f, 0.4567, 812.0f, 3};
    EXPECT_EQ(aggregated.summary(),
              "Aggregated Metrics (3 samples):\n"
              "- Average RTFx: 25.2x real-time\n"
              "- Average Processing Time: 0.457s\n"
              "- Max Memory Usage: 812.0 MB");
}

}  // namespace
}  // namespace sonaric
