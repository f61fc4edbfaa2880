#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace loginitem {

enum class LoginItemErrorCase {
    unnamableProgramPath,  ///< the program lies at a path that a desktop entry cannot name
    removeFailed,          ///< the entry could not be removed
    writeFailed,           ///< the entry or its folder could not be written
};

// Why the login item could not be switched.
class LoginItemError : public foundation::CaseError<LoginItemErrorCase> {
public:
    using Case = LoginItemErrorCase;
    LoginItemError(Case errorCase, const std::string& message) : CaseError(errorCase, message) {}
};

// Launch at login as an XDG autostart entry: the desktop session starts every program that has
// an entry in $XDG_CONFIG_HOME/autostart. The state is the entry itself, read afresh on every
// question, so a change made by hand or by another tool shows at once and nothing else keeps a
// copy of it.
class LoginItem {
public:
    static constexpr const char* entryFileName = "murmly.desktop";

    // The user's autostart folder and the running program.
    LoginItem();
    LoginItem(std::filesystem::path autostartDirectory, std::filesystem::path executable);

    // $XDG_CONFIG_HOME/autostart (~/.config/autostart when the variable is unset).
    static std::filesystem::path defaultAutostartDirectory();
    // The path of the running program, from /proc/self/exe.
    static std::filesystem::path currentExecutable();

    std::filesystem::path entryPath() const { return autostartDirectory_ / entryFileName; }

    // Whether an entry exists that the session will start: a regular file not marked "Hidden=true".
    bool isEnabled() const;
    // Writes the entry (atomically, through a file beside it) or removes it. Throws LoginItemError.
    void setEnabled(bool enabled);

    // The text of the entry that starts `executable` with no arguments.
    static std::string desktopEntry(const std::filesystem::path& executable);
    // Replaces the file with the text at once (written aside, then renamed), making its folder;
    // readable by all, writable by the user. Throws LoginItemError.
    static void writeFile(const std::filesystem::path& file, const std::string& text);

private:
    std::filesystem::path autostartDirectory_;
    std::filesystem::path executable_;
};

}  // namespace loginitem
