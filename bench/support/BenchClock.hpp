#pragma once

#include "Sonaric/Diagnostics/SystemInfo.hpp"

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>

namespace benchsupport {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

/// The process's peak resident memory so far, in GB (0 when the system does not say).
inline double peakMemoryGB() {
    const auto bytes = sonaric::SystemInfo::peakResidentMemoryBytes();
    return bytes ? static_cast<double>(*bytes) / (1024.0 * 1024.0 * 1024.0) : 0.0;
}

/// User and system CPU time of the process so far, in seconds.
inline double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

/// The 1-, 5- and 15-minute load averages, as the system prints them.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace benchsupport
