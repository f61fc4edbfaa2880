#pragma once

#include <cstdint>
#include <optional>

namespace sonaric {

/// A speech start or end found while streaming.
struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };

    Kind kind = Kind::speechStart;
    std::int64_t sampleIndex = 0;
    /// Seconds, present only when the caller asked for them.
    std::optional<double> time;

    bool isStart() const { return kind == Kind::speechStart; }

    bool operator==(const VadStreamEvent&) const = default;
};

}  // namespace sonaric
