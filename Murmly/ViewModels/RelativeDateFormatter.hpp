#pragma once

#include <QString>

#include <chrono>

namespace murmly {

// The time elapsed since a moment, in its two largest units, as the history rows show it and
// keep current: "12 sec", "3 min, 5 sec", "2 hr, 1 min", "4 days, 3 hr". A moment in the future
// (a clock set back) reads as "0 sec".
class RelativeDateFormatter {
public:
    static QString format(std::chrono::system_clock::time_point moment, std::chrono::system_clock::time_point now);
};

}  // namespace murmly
