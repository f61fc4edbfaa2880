#include "Sonaric/Diagnostics/ASRPerformanceMetrics.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace sonaric {

namespace {

std::string format(const char* pattern, double value) {
    const int length = std::snprintf(nullptr, 0, pattern, value);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, value);
    return text;
}

}  // namespace

std::string ASRPerformanceMetrics::summary() const {
    return "Performance Metrics:\n"
           "- Preprocessor: " + format("%.3f", preprocessorTime) + "s\n"
           "- Encoder: " + format("%.3f", encoderTime) + "s\n"
           "- Decoder: " + format("%.3f", decoderTime) + "s\n"
           "- Total: " + format("%.3f", totalProcessingTime) + "s\n"
           "- RTFx: " + format("%.1f", rtfx) + "x real-time\n"
           "- Peak Memory: " + format("%.1f", peakMemoryMB) + " MB\n"
           "- GPU Utilization: " + (gpuUtilization ? format("%.1f%%", *gpuUtilization) : std::string("N/A"));
}

void to_json(nlohmann::json& json, const ASRPerformanceMetrics& metrics) {
    json = nlohmann::json{
        {"preprocessorTime", metrics.preprocessorTime},
        {"encoderTime", metrics.encoderTime},
        {"decoderTime", metrics.decoderTime},
        {"totalProcessingTime", metrics.totalProcessingTime},
        {"rtfx", metrics.rtfx},
        {"peakMemoryMB", metrics.peakMemoryMB},
    };
    if (metrics.gpuUtilization) {
        json["gpuUtilization"] = *metrics.gpuUtilization;
    }
}

void from_json(const nlohmann::json& json, ASRPerformanceMetrics& metrics) {
    metrics.preprocessorTime = json.at("preprocessorTime").get<double>();
    metrics.encoderTime = json.at("encoderTime").get<double>();
    metrics.decoderTime = json.at("decoderTime").get<double>();
    metrics.totalProcessingTime = json.at("totalProcessingTime").get<double>();
    metrics.rtfx = json.at("rtfx").get<float>();
    metrics.peakMemoryMB = json.at("peakMemoryMB").get<float>();
    metrics.gpuUtilization.reset();
    if (auto it = json.find("gpuUtilization"); it != json.end() && !it->is_null()) {
        metrics.gpuUtilization = it->get<float>();
    }
}

}  // namespace sonaric
