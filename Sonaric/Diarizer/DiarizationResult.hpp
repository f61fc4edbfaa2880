#pragma once

#include "Sonaric/Diarizer/PipelineTimings.hpp"
#include "Sonaric/Diarizer/TimedSpeakerSegment.hpp"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sonaric {

/// What a diarizer returns. The online diarizer fills `speakerDatabase` (speaker id to main
/// embedding) and `timings` only in its debug mode.
struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<PipelineTimings> timings;
};

/// {"segments": [{"speakerId", "startTimeSeconds", "endTimeSeconds", "qualityScore"}...]} and,
/// when present, "speakerDatabase" and "timings".
void to_json(nlohmann::ordered_json& json, const DiarizationResult& result);

}  // namespace sonaric
