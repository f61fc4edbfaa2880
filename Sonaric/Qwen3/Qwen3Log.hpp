#pragma once

#include "Platform/Foundation/LogSink.hpp"

#include <cstdio>
#include <string>

namespace sonaric {

/// The Qwen3 types' log: straight to the system log under subsystem "Sonaric", one category
/// per type, never copied to standard error (unlike AppLogger).
struct Qwen3Log {
    const char* category;

    void debug(const std::string& message) const { write(foundation::LogSink::Type::debug, message); }
    void info(const std::string& message) const { write(foundation::LogSink::Type::info, message); }
    void error(const std::string& message) const { write(foundation::LogSink::Type::error, message); }
    bool debugEnabled() const { return foundation::LogSink::isEnabled(foundation::LogSink::Type::debug); }

    /// A number of seconds with a fixed count of decimals ("%.2f").
    static std::string seconds(double value, int decimals = 2) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        return text;
    }

private:
    void write(foundation::LogSink::Type type, const std::string& message) const {
        if (foundation::LogSink::isEnabled(type)) foundation::LogSink::write(type, "Sonaric", category, message);
    }
};

}  // namespace sonaric
