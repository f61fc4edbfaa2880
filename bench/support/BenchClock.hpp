#pragma once

#include "Sonaric/Diagnostics/SystemInfo.hpp"

#include <chrono>

namespace benchsupport {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

/// The process's peak resident memory so far, in GB (0 when the system does not say).
inline double peakMemoryGB() {
    const auto bytes = sonaric::SystemInfo::peakResidentMemoryBytes();
    return bytes ? static_cast<double>(*bytes) / (1024.0 * 1024.0 * 1024.0) : 0.0;
}

}  // namespace benchsupport
