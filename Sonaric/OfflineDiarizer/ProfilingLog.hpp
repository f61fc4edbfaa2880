#pragma once

#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <string>

namespace sonaric {

/// Writes "[Profiling] " + `line` and a line feed to standard error (not through the log), so
/// that a stage's timings can be read from a plain run. A failed write is logged at warning on
/// `logger` and never thrown.
void writeProfilingLog(const std::string& line, const AppLogger& logger) noexcept;

}  // namespace sonaric
