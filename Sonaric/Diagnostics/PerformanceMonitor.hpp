#pragma once

#include "Sonaric/Diagnostics/AggregatedMetrics.hpp"
#include "Sonaric/Diagnostics/ASRPerformanceMetrics.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace sonaric {

/// Times operations and keeps their metrics for aggregation. Measurements may run on several
/// threads at once: the monitor's lock is held only while metrics are recorded or read, never
/// while an operation runs.
class PerformanceMonitor {
public:
    PerformanceMonitor() = default;

    /// Runs `operation`, then records and logs its metrics: the elapsed time, the speed relative
    /// to `audioDuration` seconds of audio and the larger of the resident sizes before and after.
    /// An exception from the operation passes through and nothing is recorded.
    template <typename Operation>
    auto measureOperation(const std::string& name, float audioDuration, Operation&& operation)
        -> std::pair<std::invoke_result_t<Operation>, ASRPerformanceMetrics> {
        static_assert(!std::is_void_v<std::invoke_result_t<Operation>>, "the operation must return a value");
        const std::uint64_t residentBefore = residentBytesOrZero();
        const auto start = std::chrono::steady_clock::now();
        auto result = std::forward<Operation>(operation)();
        const double elapsed = secondsSince(start);
        ASRPerformanceMetrics metrics = record(name, audioDuration, elapsed, residentBefore, residentBytesOrZero());
        return {std::move(result), metrics};
    }

    /// Runs `operation` and returns its result with the elapsed seconds; records nothing.
    template <typename Operation>
    auto measureComponent(const std::string& /*name*/, Operation&& operation)
        -> std::pair<std::invoke_result_t<Operation>, double> {
        static_assert(!std::is_void_v<std::invoke_result_t<Operation>>, "the operation must return a value");
        const auto start = std::chrono::steady_clock::now();
        auto result = std::forward<Operation>(operation)();
        return {std::move(result), secondsSince(start)};
    }

    /// Averages over the recorded runs, or nothing when none is recorded.
    std::optional<AggregatedMetrics> getAggregatedMetrics() const;
    void reset();

private:
    static double secondsSince(std::chrono::steady_clock::time_point start);
    static std::uint64_t residentBytesOrZero();
    ASRPerformanceMetrics record(const std::string& name, float audioDuration, double elapsed,
                                 std::uint64_t residentBefore, std::uint64_t residentAfter);

    AppLogger logger_{"Performance"};
    mutable std::mutex mutex_;
    std::vector<ASRPerformanceMetrics> metrics_;
};

}  // namespace sonaric
