#include "Murmly/MurmlyApp.hpp"
#include "Murmly/Views/Onboarding/OnboardingView.hpp"
#include "Murmly/Views/Settings/SettingsView.hpp"

#include <QApplication>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char* argv[]) {
    // Global hotkeys and synthesised paste need an X11 connection (XWayland under Wayland).
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "xcb", 0);
    }
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (std::string_view(platform) == "xcb") {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            std::fprintf(stderr, "murmly: no X display (DISPLAY is not set); start Murmly from a desktop session.\n");
            return 1;
        }
        // Qt ends the process without a word of its own when the display does not answer.
        if (Display* connection = XOpenDisplay(nullptr)) {
            XCloseDisplay(connection);
        } else {
            std::fprintf(stderr, "murmly: cannot connect to the X display %s; start Murmly from a desktop session.\n",
                         display);
            return 1;
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("Murmly");
    QApplication::setQuitOnLastWindowClosed(false);
    murmly::MurmlyApp murmly({.settings = murmly::makeSettingsWindow, .onboarding = murmly::makeOnboardingWindow});
    murmly.start();
    return app.exec();
}
