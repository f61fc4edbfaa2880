#pragma once

#include <optional>
#include <string>

namespace sonaric {

/// The toolkit's logger: one per category under a logging subsystem. Every message goes to
/// the system log; warnings and worse are also written to standard error as one line
/// "[HH:mm:ss.SSS] [LEVEL] [Sonaric.<category>] <message>".
/// A plain value: copy it freely and use it from any thread.
class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

    /// The level with this raw value, or nothing for values outside 0...5.
    static std::optional<Level> levelFromRawValue(int rawValue);
    /// The word printed in the standard-error line: DEBUG, INFO, NOTICE, WARN, ERROR, FAULT.
    static const char* levelWord(Level level);

    /// Read when a logger is created without a subsystem; set it, if at all, before any
    /// toolkit component exists.
    static std::string& defaultSubsystem();

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void debug(const std::string& message) const { log(Level::debug, message); }
    void info(const std::string& message) const { log(Level::info, message); }
    void notice(const std::string& message) const { log(Level::notice, message); }
    void warning(const std::string& message) const { log(Level::warning, message); }
    void error(const std::string& message) const { log(Level::error, message); }
    void fault(const std::string& message) const { log(Level::fault, message); }

    void log(Level level, const std::string& message) const;

    /// Builds the standard-error line for a message (with its line feed).
    static std::string consoleLine(Level level, const std::string& category, const std::string& message);

private:
    static void writeToConsole(Level level, const std::string& category, const std::string& message);

    std::string subsystem_;
    std::string category_;
};

}  // namespace sonaric
