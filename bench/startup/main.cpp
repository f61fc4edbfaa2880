// Starts Murmly as a later launch would (onboarding complete, no speech model loaded) in private
// settings and data folders, and prints the time from process start to the first idle turn of
// the event loop, and the resident memory then. Goals: 1 s and 150 MB.
#include "Murmly/MurmlyApp.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

#include <QApplication>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Seconds since the process started, from its start time in /proc.
double secondsSinceProcessStart() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;  // field 22: start time in clock ticks after boot
    const double start = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream uptimeFile("/proc/uptime");
    double uptime = 0;
    uptimeFile >> uptime;
    return uptime - start;
}

long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace

int main(int argc, char* argv[]) {
    const auto mainEntered = std::chrono::steady_clock::now();
    const auto root = std::filesystem::temp_directory_path() / ("murmly-bench-startup-" + std::to_string(::getpid()));
    for (const char* name : {"config", "data", "cache"}) std::filesystem::create_directories(root / name);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    {
        foundation::UserDefaults settings(foundation::UserDefaults::standardPath());
        settings.set("isOnboardingComplete", true);
        // Whisper without its model file: the background load ends at once, so nothing is loaded.
        settings.set("selectedSTTEngine", "whisper");
    }
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "xcb", 1);

    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        murmly::MurmlyApp murmly;
        murmly.start();
        QTimer::singleShot(0, &app, [&] {
            const double sinceMain =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - mainEntered).count();
            std::printf("start-up to idle: %.3f s since process start, %.3f s since main (goal 1 s)\n",
                        secondsSinceProcessStart(), sinceMain);
            std::printf("resident memory when idle: %.1f MB (goal 150 MB)\n", residentKilobytes() / 1024.0);
            std::printf("tray: %s\n", murmly.hasTray() ? "yes" : "no (normal window)");
            QApplication::quit();
        });
        result = app.exec();
    }
    std::filesystem::remove_all(root);
    return result;
}
