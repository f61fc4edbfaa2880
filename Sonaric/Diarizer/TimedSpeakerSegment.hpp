#pragma once

#include "Platform/Foundation/Uuid.hpp"

#include <string>
#include <vector>

namespace sonaric {

/// One speaker turn. Fixed once built; every segment gets a new random `id`.
struct TimedSpeakerSegment {
    foundation::Uuid id;
    std::string speakerId;
    std::vector<float> embedding;
    float startTimeSeconds = 0;
    float endTimeSeconds = 0;
    float qualityScore = 0;

    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds, float endTimeSeconds,
                        float qualityScore);

    float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

}  // namespace sonaric
