#include "Murmly/ViewModels/RelativeDateFormatter.hpp"

#include <cstdint>

namespace murmly {
namespace {

QString unit(std::int64_t count, const char* singular, const char* plural) {
    return QString("%1 %2").arg(count).arg(count == 1 ? singular : plural);
}

}  // namespace

QString RelativeDateFormatter::format(std::chrono::system_clock::time_point moment,
                                      std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const std::int64_t seconds = std::max<std::int64_t>(0, duration_cast<std::chrono::seconds>(now - moment).count());
    constexpr std::int64_t minute = 60, hour = 60 * minute, day = 24 * hour, week = 7 * day;
    auto pair = [](QString large, std::int64_t rest, QString small) {
        return rest == 0 ? large : large + ", " + small;
    };
    if (seconds < minute) return unit(seconds, "sec", "sec");
    if (seconds < hour) return pair(unit(seconds / minute, "min", "min"), seconds % minute, unit(seconds % minute, "sec", "sec"));
    if (seconds < day) return pair(unit(seconds / hour, "hr", "hr"), (seconds % hour) / minute, unit((seconds % hour) / minute, "min", "min"));
    if (seconds < week) return pair(unit(seconds / day, "day", "days"), (seconds % day) / hour, unit((seconds % day) / hour, "hr", "hr"));
    return pair(unit(seconds / week, "wk", "wk"), (seconds % week) / day, unit((seconds % week) / day, "day", "days"));
}

}  // namespace murmly
