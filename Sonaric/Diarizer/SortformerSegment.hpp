#pragma once

#include "Platform/Foundation/Uuid.hpp"

#include <string>

namespace sonaric {

/// One speaker turn of the Sortformer timeline, in output frames: from `startFrame` up to
/// `endFrame` (exclusive).
struct SortformerSegment {
    foundation::Uuid id;
    int speakerIndex = 0;
    int startFrame = 0;
    int endFrame = 0;
    /// True when made by a confirmed pass that later frames no longer change.
    bool isFinalized = false;
    float frameDurationSeconds = 0.08f;

    SortformerSegment() = default;
    /// A new segment with a fresh id.
    SortformerSegment(int speakerIndex, int startFrame, int endFrame, bool isFinalized,
                      float frameDurationSeconds = 0.08f);
    /// A new segment from times in seconds, rounded to frames (halves away from zero).
    static SortformerSegment fromTimes(int speakerIndex, float startTime, float endTime, bool isFinalized,
                                       float frameDurationSeconds = 0.08f);

    float startTime() const { return frameDurationSeconds * static_cast<float>(startFrame); }
    float endTime() const { return frameDurationSeconds * static_cast<float>(endFrame); }
    float duration() const { return frameDurationSeconds * static_cast<float>(endFrame - startFrame); }
    /// "Speaker " and the 0-based slot.
    std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

    /// True when the two overlap or only touch.
    bool overlaps(const SortformerSegment& other) const {
        return endFrame >= other.startFrame && other.endFrame >= startFrame;
    }
    void merge(const SortformerSegment& other);
    void extendStart(int frame);
    void extendEnd(int frame);
};

}  // namespace sonaric
