#include "Murmly/Engines/PercentProgress.hpp"

#include <algorithm>
#include <cmath>

namespace murmly {

std::optional<double> PercentProgress::update(std::uint64_t received, std::uint64_t expected) {
    if (expected == 0) return std::nullopt;
    const double fraction = std::min(1.0, static_cast<double>(received) / static_cast<double>(expected));
    const auto percent = static_cast<std::int64_t>(std::floor(fraction * 100.0));
    if (percent == lastReportedPercent_) return std::nullopt;
    lastReportedPercent_ = percent;
    return fraction;
}

}  // namespace murmly
