#pragma once

namespace sonaric {

/// Summary of the speaker database (SpeakerManager::globalStatistics).
struct SpeakerDatabaseStatistics {
    int totalSpeakers = 0;
    float totalDuration = 0;
    /// Mean update count / 10, capped at 1.
    float averageConfidence = 0;
    int speakersWithHistory = 0;
};

}  // namespace sonaric
