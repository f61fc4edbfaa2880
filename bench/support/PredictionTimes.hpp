#pragma once

#include "bench/support/BenchClock.hpp"
#include "Platform/CoreML/MLModel.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace benchsupport {

/// Wall and CPU time of one model's predictions on one input, per call.
struct PredictionTimes {
    double medianMs = 0;
    double fastestMs = 0;
    double cpuMs = 0;
    std::string loadBefore;
    std::string loadAfter;
};

/// Runs `input` through `model` once to warm up, then `calls` times.
inline PredictionTimes timePredictions(coreml::MLModel& model, const coreml::MLFeatureProvider& input, int calls) {
    model.prediction(input);
    PredictionTimes times;
    times.loadBefore = loadAverage();
    std::vector<double> ms;
    const double cpuBefore = cpuSeconds();
    for (int k = 0; k < calls; ++k) {
        const auto start = Clock::now();
        model.prediction(input);
        ms.push_back(seconds(start) * 1e3);
    }
    times.cpuMs = (cpuSeconds() - cpuBefore) * 1e3 / calls;
    std::sort(ms.begin(), ms.end());
    times.medianMs = ms[ms.size() / 2];
    times.fastestMs = ms.front();
    times.loadAfter = loadAverage();
    return times;
}

}  // namespace benchsupport
