#include "Sonaric/OfflineDiarizer/ProfilingLog.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sonaric {

void writeProfilingLog(const std::string& line, const AppLogger& logger) noexcept {
    try {
        const std::string text = "[Profiling] " + line + "\n";
        if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0) {
            logger.warning(std::string("Failed to write profiling log: ") + std::strerror(errno));
        }
    } catch (...) {
        // Allocation failures of a diagnostic line are not worth an error of the run.
    }
}

}  // namespace sonaric
