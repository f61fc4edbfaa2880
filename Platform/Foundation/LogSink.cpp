#include "Platform/Foundation/LogSink.hpp"

#include <cstdlib>
#include <mutex>
#include <syslog.h>

namespace foundation {

namespace {

int priority(LogSink::Type type) {
    switch (type) {
    case LogSink::Type::debug: return LOG_DEBUG;
    case LogSink::Type::info: return LOG_INFO;
    case LogSink::Type::default_: return LOG_NOTICE;
    case LogSink::Type::error: return LOG_ERR;
    case LogSink::Type::fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

void openOnce() {
    static std::once_flag once;
    std::call_once(once, [] { openlog(nullptr, LOG_PID, LOG_USER); });
}

}  // namespace

bool LogSink::isEnabled(Type type) {
    static const bool debugEnabled = std::getenv("MURMLY_LOG_DEBUG") != nullptr;
    return type != Type::debug || debugEnabled;
}

void LogSink::write(Type type, const std::string& subsystem, const std::string& category,
                    const std::string& message) {
    if (!isEnabled(type)) {
        return;
    }
    openOnce();
    // The message is passed as an argument, never as the format.
    syslog(priority(type), "[%s:%s] %s", subsystem.c_str(), category.c_str(), message.c_str());
}

}  // namespace foundation
