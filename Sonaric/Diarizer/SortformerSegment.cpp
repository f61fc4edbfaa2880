#include "Sonaric/Diarizer/SortformerSegment.hpp"

#include <algorithm>
#include <cmath>

namespace sonaric {

SortformerSegment::SortformerSegment(int speakerIndex, int startFrame, int endFrame, bool isFinalized,
                                     float frameDurationSeconds)
    : id(foundation::Uuid::random()),
      speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(isFinalized),
      frameDurationSeconds(frameDurationSeconds) {}

SortformerSegment SortformerSegment::fromTimes(int speakerIndex, float startTime, float endTime, bool isFinalized,
                                               float frameDurationSeconds) {
    return SortformerSegment(speakerIndex, static_cast<int>(std::lround(startTime / frameDurationSeconds)),
                             static_cast<int>(std::lround(endTime / frameDurationSeconds)), isFinalized,
                             frameDurationSeconds);
}

void SortformerSegment::merge(const SortformerSegment& other) {
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

void SortformerSegment::extendStart(int frame) { startFrame = std::min(startFrame, frame); }

void SortformerSegment::extendEnd(int frame) { endFrame = std::max(endFrame, frame); }

}  // namespace sonaric
