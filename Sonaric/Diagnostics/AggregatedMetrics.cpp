#include "Sonaric/Diagnostics/AggregatedMetrics.hpp"

#include <cstdio>

namespace sonaric {

std::string AggregatedMetrics::summary() const {
    char buffer[1024];  // room for the widest double in %.3f
    std::snprintf(buffer, sizeof buffer,
                  "Aggregated Metrics (%d samples):\n"
                  "- Average RTFx: %.1fx real-time\n"
                  "- Average Processing Time: %.3fs\n"
                  "- Max Memory Usage: %.1f MB",
                  sampleCount, static_cast<double>(averageRTFx), averageProcessingTime,
                  static_cast<double>(maxMemoryMB));
    return buffer;
}

}  // namespace sonaric
