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

fs::path ApplicationLauncher::symbolicIconPath() const {
    return dataDirectory_ / "icons" / "hicolor" / "symbolic" / "apps" / (std::string(symbolicIconName) + ".svg");
}

std::string ApplicationLauncher::desktopEntry(const fs::path& executable) {
    return LoginItem::desktopEntry(executable) + "Categories=Utility;Accessibility;AudioVideo;\n" +
           "Keywords=dictation;speech;voice;transcription;\n";
}

std::string ApplicationLauncher::iconSvg(const std::string& accent) {
    // A waveform of five rounded bars on a rounded square.
    return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 128 128">
  <rect x="4" y="4" width="120" height="120" rx="28" fill=")" + accent + R"("/>
  <g fill="#ffffff">
    <rect x="25" y="52" width="10" height="24" rx="5"/>
    <rect x="43" y="36" width="10" height="56" rx="5"/>
    <rect x="61" y="24" width="10" height="80" rx="5"/>
    <rect x="79" y="40" width="10" height="48" rx="5"/>
    <rect x="97" y="54" width="10" height="20" rx="5"/>
  </g>
</svg>
)";
}

const std::string& ApplicationLauncher::symbolicIconSvg() {
    // The same five bars, alone, in the grey that symbolic icon themes recolour.
    static const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 128 128">
  <g fill="#bebebe">
    <rect x="9" y="46" width="14" height="36" rx="7"/>
    <rect x="33" y="26" width="14" height="76" rx="7"/>
    <rect x="57" y="8" width="14" height="112" rx="7"/>
    <rect x="81" y="30" width="14" height="68" rx="7"/>
    <rect x="105" y="48" width="14" height="32" rx="7"/>
  </g>
</svg>
)";
    return svg;
}

void ApplicationLauncher::install(const std::string& accent) const {
    LoginItem::writeFile(iconPath(), iconSvg(accent));
    LoginItem::writeFile(symbolicIconPath(), symbolicIconSvg());
    LoginItem::writeFile(entryPath(), desktopEntry(executable_));
}

}  // namespace loginitem
