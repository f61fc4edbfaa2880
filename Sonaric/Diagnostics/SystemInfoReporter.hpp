#pragma once

#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <mutex>

namespace sonaric {

/// Writes the host description to the log once per process, before the first model loads.
class SystemInfoReporter {
public:
    static SystemInfoReporter& shared();

    SystemInfoReporter() = default;
    SystemInfoReporter(const SystemInfoReporter&) = delete;
    SystemInfoReporter& operator=(const SystemInfoReporter&) = delete;

    /// Logs "Host environment: <summary>" at info level through `logger` on the first call;
    /// later calls do nothing.
    void logOnce(const AppLogger& logger);

private:
    std::mutex mutex_;
    bool didLog_ = false;
};

}  // namespace sonaric
