#pragma once

#include <string>

namespace sonaric {

/// Averages over the runs a `PerformanceMonitor` has measured.
struct AggregatedMetrics {
    float averageRTFx = 0;
    double averageProcessingTime = 0;  ///< seconds
    float maxMemoryMB = 0;
    int sampleCount = 0;

    std::string summary() const;
};

}  // namespace sonaric
