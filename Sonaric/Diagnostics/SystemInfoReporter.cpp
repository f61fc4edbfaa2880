#include "Sonaric/Diagnostics/SystemInfoReporter.hpp"

#include "Sonaric/Diagnostics/SystemInfo.hpp"

namespace sonaric {

SystemInfoReporter& SystemInfoReporter::shared() {
    static SystemInfoReporter reporter;
    return reporter;
}

void SystemInfoReporter::logOnce(const AppLogger& logger) {
    {
        std::lock_guard lock(mutex_);
        if (didLog_) {
            return;
        }
        didLog_ = true;
    }
    logger.info("Host environment: " + SystemInfo::summary());
}

}  // namespace sonaric
