#pragma once

#include <filesystem>
#include <string>

namespace loginitem {

// Makes Murmly appear in the desktop's application menu for this user: a desktop entry in
// $XDG_DATA_HOME/applications and the application icon in the hicolor theme there, which also
// gives notifications and the autostart entry (Icon=murmly) their icon.
class ApplicationLauncher {
public:
    static constexpr const char* iconName = "murmly";
    // A one-colour waveform for panels, which draw "-symbolic" icons in their own text colour.
    static constexpr const char* symbolicIconName = "murmly-symbolic";

    // The user's data folder ($XDG_DATA_HOME, else ~/.local/share) and the running program.
    ApplicationLauncher();
    ApplicationLauncher(std::filesystem::path dataDirectory, std::filesystem::path executable);

    std::filesystem::path entryPath() const;
    std::filesystem::path iconPath() const;
    std::filesystem::path symbolicIconPath() const;
    // The entry: the autostart entry's keys, and where it belongs in the menu.
    static std::string desktopEntry(const std::filesystem::path& executable);
    // The icon, a scalable image: a waveform on a rounded square in `accent` (an "#rrggbb" colour,
    // the application's accent, so the icon and the windows share one colour).
    static std::string iconSvg(const std::string& accent);
    static const std::string& symbolicIconSvg();

    // Writes the entry and both icons, the application icon in `accent` (replacing older ones). Throws LoginItemError when they cannot be written.
    void install(const std::string& accent) const;

private:
    std::filesystem::path dataDirectory_;
    std::filesystem::path executable_;
};

}  // namespace loginitem
