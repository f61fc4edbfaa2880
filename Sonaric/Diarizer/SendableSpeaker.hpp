#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace sonaric {

/// A plain value copy of a speaker for use across threads. Equal when `id` and `name` are.
struct SendableSpeaker {
    std::int64_t id = 0;
    std::string name;
    float duration = 0;
    std::vector<float> mainEmbedding;
    std::chrono::system_clock::time_point createdAt;
    std::chrono::system_clock::time_point updatedAt;

    /// `name`, or "Speaker #<id>" when it is empty.
    std::string displayName() const;

    friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) { return a.id == b.id && a.name == b.name; }
};

}  // namespace sonaric

template <>
struct std::hash<sonaric::SendableSpeaker> {
    std::size_t operator()(const sonaric::SendableSpeaker& s) const noexcept { return std::hash<std::int64_t>()(s.id); }
};
