#include "Sonaric/Diagnostics/AppLogger.hpp"

#include "Platform/Foundation/LogSink.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <csignal>
#include <pthread.h>
#include <system_error>
#include <unistd.h>

namespace sonaric {

namespace {

foundation::LogSink::Type logType(AppLogger::Level level) {
    using Type = foundation::LogSink::Type;
    switch (level) {
    case AppLogger::Level::debug: return Type::debug;
    case AppLogger::Level::info: return Type::info;
    case AppLogger::Level::notice: return Type::default_;
    case AppLogger::Level::warning: return Type::error;  // warnings share the error type
    case AppLogger::Level::error: return Type::error;
    case AppLogger::Level::fault: return Type::fault;
    }
    return Type::default_;
}

std::string currentTime() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return buffer;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) {
    if (rawValue < 0 || rawValue > 5) {
        return std::nullopt;
    }
    return static_cast<Level>(rawValue);
}

const char* AppLogger::levelWord(Level level) {
    switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::notice: return "NOTICE";
    case Level::warning: return "WARN";
    case Level::error: return "ERROR";
    case Level::fault: return "FAULT";
    }
    return "NOTICE";
}

std::string& AppLogger::defaultSubsystem() {
    static std::string subsystem = "com.velarion";
    return subsystem;
}

AppLogger::AppLogger(std::string category) : subsystem_(defaultSubsystem()), category_(std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void AppLogger::log(Level level, const std::string& message) const {
    if (!foundation::LogSink::isEnabled(logType(level)) && level < Level::warning) return;
    // No control from outside (a server's error page, a file name) acts on the terminal that
    // shows the log. A system log entry stays one entry whatever it holds, so its line feeds and
    // tabs lay out a report; on standard error one message is one line, or a line feed could
    // start a line that looks like one of ours.
    foundation::LogSink::write(logType(level), subsystem_, category_,
                               foundation::UnicodeText::escapingControls(message, U"\n\t"));
    if (level >= Level::warning) {
        writeToConsole(level, category_, foundation::UnicodeText::escapingControls(message));
    }
}

std::string AppLogger::consoleLine(Level level, const std::string& category, const std::string& message) {
    std::string line;
    line.reserve(40 + category.size() + message.size());
    line.append("[").append(currentTime()).append("] [").append(levelWord(level)).append("] [Sonaric.");
    line.append(category).append("] ").append(message).append("\n");
    return line;
}

void AppLogger::writeToConsole(Level level, const std::string& category, const std::string& message) {
    const std::string line = consoleLine(level, category, message);
    // A standard error whose reader has gone must not end the process with SIGPIPE: the signal
    // is held back for this thread during the write, and one that the write raised is consumed.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool pipeWasPending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);

    // One write per line, so that concurrent lines do not interleave inside each other.
    int failure = 0;
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }

    if (failure == EPIPE && !pipeWasPending) {
        const timespec noWait{};
        sigtimedwait(&pipeSignal, nullptr, &noWait);
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    if (failure != 0) {
        const std::string report =
            "Failed to write to stderr: " + std::error_code(failure, std::generic_category()).message() + "\n";
        std::fwrite(report.data(), 1, report.size(), stdout);
    }
}

}  // namespace sonaric
