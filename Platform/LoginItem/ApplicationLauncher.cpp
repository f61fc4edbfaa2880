#include "Platform/LoginItem/ApplicationLauncher.hpp"

#include "Platform/Foundation/FileLocations.hpp"
#include "Platform/LoginItem/LoginItem.hpp"

#include <cstdlib>

namespace loginitem {
namespace fs = std::filesystem;

namespace {

fs::path userDataDirectory() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // The XDG base directory rules ignore a relative path.
    if (data && *data == '/') return data;
    return foundation::FileLocations::home() / ".local" / "share";
}

}  // namespace

ApplicationLauncher::ApplicationLauncher() : ApplicationLauncher(userDataDirectory(), LoginItem::currentExecutable()) {}

ApplicationLauncher::ApplicationLauncher(fs::path dataDirectory, fs::path executable)
    : dataDirectory_(std::move(dataDirectory)), executable_(std::move(executable)) {}

fs::path ApplicationLauncher::entryPath() const { return dataDirectory_ / "applications" / LoginItem::entryFileName; }

fs::path ApplicationLauncher::iconPath() const {
    return dataDirectory_ / "icons" / "hicolor" / "scalable" / "apps" / (std::string(iconName) + ".svg");
}

std::string ApplicationLauncher::desktopEntry(const fs::path& executable) {
    return LoginItem::desktopEntry(executable) + "Categories=Utility;Accessibility;AudioVideo;\n" +
           "Keywords=dictation;speech;voice;transcription;\n";
}

const std::string& ApplicationLauncher::iconSvg() {
    // A waveform of five rounded bars on a rounded square.
    static const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 128 128">
  <rect x="4" y="4" width="120" height="120" rx="28" fill="#e67e22"/>
  <g fill="#ffffff">
    <rect x="25" y="52" width="10" height="24" rx="5"/>
    <rect x="43" y="36" width="10" height="56" rx="5"/>
    <rect x="61" y="24" width="10" height="80" rx="5"/>
    <rect x="79" y="40" width="10" height="48" rx="5"/>
    <rect x="97" y="54" width="10" height="20" rx="5"/>
  </g>
</svg>
)";
    return svg;
}

void ApplicationLauncher::install() const {
    LoginItem::writeFile(iconPath(), iconSvg());
    LoginItem::writeFile(entryPath(), desktopEntry(executable_));
}

}  // namespace loginitem
