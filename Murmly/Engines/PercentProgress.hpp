#pragma once

#include <cstdint>
#include <optional>

namespace murmly {

// Thins a transfer's progress to whole-percent changes, so that the interface gets at most 101
// reports (0 % to 100 %) however many pieces the body arrives in. Nothing is reported without a
// known length.
class PercentProgress {
public:
    // The fraction to report for `received` of `expected` bytes, or nothing when the whole
    // percent has not changed since the last report (or the length is unknown).
    std::optional<double> update(std::uint64_t received, std::uint64_t expected);

private:
    std::int64_t lastReportedPercent_ = -1;
};

}  // namespace murmly
