#pragma once

#include <functional>
#include <string>

namespace foundation {

/// The system log (syslog), standing in for a unified logging system: one entry per message,
/// tagged with the subsystem and category.
class LogSink {
public:
    enum class Type { debug, info, default_, error, fault };
    using Writer = std::function<void(Type type, const std::string& subsystem, const std::string& category,
                                      const std::string& message)>;

    /// Whether entries of this type reach the log. Debug entries are dropped unless
    /// MURMLY_LOG_DEBUG is set in the environment, so that nothing is formatted for them.
    static bool isEnabled(Type type);
    static void write(Type type, const std::string& subsystem, const std::string& category,
                      const std::string& message);

    /// Routes entries to `writer` instead of the system log, for tests that read what was
    /// logged; an empty writer restores the system log. Returns the writer it replaces.
    static Writer setWriter(Writer writer);
};

}  // namespace foundation
