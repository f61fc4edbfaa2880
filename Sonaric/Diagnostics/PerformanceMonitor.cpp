#include "Sonaric/Diagnostics/PerformanceMonitor.hpp"

#include "Sonaric/Diagnostics/SystemInfo.hpp"

#include <algorithm>

namespace sonaric {

double PerformanceMonitor::secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::uint64_t PerformanceMonitor::residentBytesOrZero() { return SystemInfo::residentMemoryBytes().value_or(0); }

ASRPerformanceMetrics PerformanceMonitor::record(const std::string& name, float audioDuration, double elapsed,
                                                 std::uint64_t residentBefore, std::uint64_t residentAfter) {
    const double peakBytes = static_cast<double>(std::max(residentBefore, residentAfter));
    ASRPerformanceMetrics metrics;
    metrics.totalProcessingTime = elapsed;
    metrics.rtfx = static_cast<float>(audioDuration / elapsed);
    metrics.peakMemoryMB = static_cast<float>(peakBytes / 1024.0 / 1024.0);
    {
        std::lock_guard lock(mutex_);
        metrics_.push_back(metrics);
    }
    logger_.info(name + " completed: " + metrics.summary());
    return metrics;
}

std::optional<AggregatedMetrics> PerformanceMonitor::getAggregatedMetrics() const {
    std::lock_guard lock(mutex_);
    if (metrics_.empty()) {
        return std::nullopt;
    }
    float rtfxSum = 0;
    double timeSum = 0;
    float maxMemory = metrics_.front().peakMemoryMB;
    for (const auto& metrics : metrics_) {
        rtfxSum += metrics.rtfx;
        timeSum += metrics.totalProcessingTime;
        maxMemory = std::max(maxMemory, metrics.peakMemoryMB);
    }
    const auto count = static_cast<int>(metrics_.size());
    return AggregatedMetrics{rtfxSum / static_cast<float>(count), timeSum / count, maxMemory, count};
}

void PerformanceMonitor::reset() {
    std::lock_guard lock(mutex_);
    metrics_.clear();
}

}  // namespace sonaric
