#include "Sonaric/Diarizer/TimedSpeakerSegment.hpp"

#include <utility>

namespace sonaric {

TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId_, std::vector<float> embedding_, float start, float end,
                                         float quality)
    : id(foundation::Uuid::random()),
      speakerId(std::move(speakerId_)),
      embedding(std::move(embedding_)),
      startTimeSeconds(start),
      endTimeSeconds(end),
      qualityScore(quality) {}

}  // namespace sonaric
