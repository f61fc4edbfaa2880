#pragma once

#include "Platform/CoreML/MLComputeUnits.hpp"

namespace sonaric {

/// Settings of the voice-activity detector.
struct VadConfig {
    /// Speech probability at or above which a chunk counts as voice; also the onset threshold of
    /// segmentation and streaming when no negative threshold is configured.
    float defaultThreshold = 0.85f;
    /// Carried with the configuration; nothing in voice-activity detection reads it.
    bool debugMode = false;
    coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;

    /// 0.85, false, cpuAndNeuralEngine.
    static const VadConfig& defaults();

    bool operator==(const VadConfig&) const = default;
};

}  // namespace sonaric
