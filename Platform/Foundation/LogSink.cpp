#include "Platform/Foundation/LogSink.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <syslog.h>
#include <utility>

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

std::mutex& writerMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const LogSink::Writer>& currentWriter() {
    static std::shared_ptr<const LogSink::Writer> writer;
    return writer;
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
    std::shared_ptr<const Writer> writer;
    {
        std::lock_guard lock(writerMutex());
        writer = currentWriter();
    }
    if (writer) {
        (*writer)(type, subsystem, category, message);
        return;
    }
    openOnce();
    // The message is passed as an argument, never as the format.
    syslog(priority(type), "[%s:%s] %s", subsystem.c_str(), category.c_str(), message.c_str());
}

LogSink::Writer LogSink::setWriter(Writer writer) {
    std::shared_ptr<const Writer> replacement;
    if (writer) {
        replacement = std::make_shared<const Writer>(std::move(writer));
    }
    std::lock_guard lock(writerMutex());
    std::shared_ptr<const Writer> previous = std::exchange(currentWriter(), std::move(replacement));
    return previous ? *previous : Writer();
}

}  // namespace foundation
