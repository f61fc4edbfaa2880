#include "Platform/LoginItem/LoginItem.hpp"

#include "Platform/Foundation/FileLocations.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace loginitem {
namespace fs = std::filesystem;

namespace {

// The Exec key takes a command line: the program is quoted, and inside the quotes the
// characters the desktop-entry format reserves are escaped, then backslashes once more for
// the string value itself. '%' starts a field code and is doubled.
std::string quotedExec(const std::string& path) {
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";  // an escaping backslash, itself escaped for the string value
        } else if (c == '\\') {
            quoted += "\\\\\\";  // the backslash escaped, then both escaped again
        } else if (c == '%') {
            quoted += '%';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

LoginItem::LoginItem() : LoginItem(defaultAutostartDirectory(), currentExecutable()) {}

LoginItem::LoginItem(fs::path autostartDirectory, fs::path executable)
    : autostartDirectory_(std::move(autostartDirectory)), executable_(std::move(executable)) {}

fs::path LoginItem::defaultAutostartDirectory() { return foundation::FileLocations::config() / "autostart"; }

fs::path LoginItem::currentExecutable() {
    std::error_code error;
    const fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path("murmly") : path;
}

std::string LoginItem::desktopEntry(const fs::path& executable) {
    const std::string path = executable.string();
    for (const char c : path) {
        if (c == '\n' || c == '\r' || c == '\0') {
            throw LoginItemError(LoginItemError::Case::unnamableProgramPath,
                                 "The program's path cannot be written into an autostart entry: " + path);
        }
    }
    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=Murmly\n"
          << "Comment=Local voice dictation\n"
          << "Exec=" << quotedExec(path) << "\n"
          << "Icon=murmly\n"
          << "Terminal=false\n"
          << "X-GNOME-Autostart-enabled=true\n";
    return entry.str();
}

bool LoginItem::isEnabled() const {
    std::error_code error;
    if (!fs::is_regular_file(entryPath(), error)) return false;
    std::ifstream in(entryPath());
    if (!in) return false;
    std::string line;
    bool inMainGroup = false;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (!line.empty() && line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = trimmed(line.substr(0, equals));
        const std::string value = trimmed(line.substr(equals + 1));
        if (key == "Hidden" && value == "true") return false;
    }
    return true;
}

void LoginItem::setEnabled(bool enabled) {
    std::error_code error;
    if (!enabled) {
        fs::remove(entryPath(), error);
        if (error) {
            throw LoginItemError(LoginItemError::Case::removeFailed,
                                 "Could not remove " + entryPath().string() + ": " + error.message());
        }
        return;
    }
    writeFile(entryPath(), desktopEntry(executable_));
}

void LoginItem::writeFile(const fs::path& file, const std::string& text) {
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error) {
        throw LoginItemError(LoginItemError::Case::writeFailed,
                             "Could not create " + file.parent_path().string() + ": " + error.message());
    }
    std::string temporaryName = ".";
    temporaryName += file.filename().string();
    temporaryName += ".tmp";
    const fs::path temporary = file.parent_path() / temporaryName;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            fs::remove(temporary, error);
            throw LoginItemError(LoginItemError::Case::writeFailed, "Could not write " + temporary.string());
        }
    }
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    error);
    fs::rename(temporary, file, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw LoginItemError(LoginItemError::Case::writeFailed,
                             "Could not write " + file.string() + ": " + error.message());
    }
}

}  // namespace loginitem
