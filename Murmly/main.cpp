#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char* argv[]) {
    // Global hotkeys and synthesised paste need an X11 connection (XWayland under Wayland).
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "xcb", 0);
    }
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (std::string_view(platform) == "xcb" && std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "murmly: no X display (DISPLAY is not set); start Murmly from a desktop session.\n");
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("Murmly");
    QApplication::setQuitOnLastWindowClosed(false);
    return app.exec();
}
