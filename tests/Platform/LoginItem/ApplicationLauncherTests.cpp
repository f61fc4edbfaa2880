#include "Platform/LoginItem/ApplicationLauncher.hpp"
#include "Platform/LoginItem/LoginItem.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ApplicationLauncherTest, InstallsTheMenuEntryAndTheIconForTheUser) {
    const fs::path data = fs::temp_directory_path() / ("launcher-" + std::to_string(::getpid()));
    fs::remove_all(data);
    const loginitem::ApplicationLauncher launcher(data, "/opt/My Apps/murmly");
    launcher.install("#4a5a3c");
    launcher.install("#4a5a3c");  // again, as every start from tools/run.sh does: replaced, not added to

    EXPECT_EQ(launcher.entryPath(), data / "applications" / "murmly.desktop");
    const std::string entry = contents(launcher.entryPath());
    for (const char* line : {"[Desktop Entry]\n", "Type=Application\n", "Name=Murmly\n", "Exec=\"/opt/My Apps/murmly\"\n",
                             "Icon=murmly\n", "Categories=Utility;Accessibility;AudioVideo;\n"}) {
        EXPECT_NE(entry.find(line), std::string::npos) << line << " missing from\n" << entry;
    }
    EXPECT_EQ(launcher.iconPath(), data / "icons" / "hicolor" / "scalable" / "apps" / "murmly.svg");
    EXPECT_EQ(contents(launcher.iconPath()), loginitem::ApplicationLauncher::iconSvg("#4a5a3c"));
    EXPECT_NE(contents(launcher.iconPath()).find("fill=\"#4a5a3c\""), std::string::npos);
    EXPECT_EQ(contents(launcher.iconPath()).rfind("<svg", 0), 0u);
    EXPECT_EQ(launcher.symbolicIconPath(), data / "icons" / "hicolor" / "symbolic" / "apps" / "murmly-symbolic.svg");
    EXPECT_EQ(contents(launcher.symbolicIconPath()), loginitem::ApplicationLauncher::symbolicIconSvg());
    // The login item's autostart entry names the same icon.
    EXPECT_NE(loginitem::LoginItem::desktopEntry("/usr/bin/murmly").find("Icon=murmly\n"), std::string::npos);
    fs::remove_all(data);
}

}  // namespace
