#include "Murmly/App/ClipboardKeeper.hpp"
#include "Murmly/App/SingleInstance.hpp"
#include "Murmly/App/TerminationSignals.hpp"
#include "Murmly/MurmlyApp.hpp"
#include "Murmly/Pipeline/DictationOrchestrator.hpp"
#include "Murmly/Views/Onboarding/OnboardingView.hpp"
#include "Murmly/Views/Settings/SettingsView.hpp"
#include "Murmly/Views/Widgets/Appearance.hpp"
#include "Murmly/Views/Widgets/Color.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"
#include "Platform/LoginItem/ApplicationLauncher.hpp"

#include <QApplication>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

int main(int argc, char* argv[]) {
    // Puts Murmly into the desktop's application menu (tools/run.sh does it at every start).
    if (argc > 1 && std::string_view(argv[1]) == "--install-launcher") {
        try {
            const loginitem::ApplicationLauncher launcher;
            // The icon in the accent the windows are drawn in.
            launcher.install(murmly::Color::warmAccent().name().toStdString());
            std::printf("murmly: installed %s and %s\n", launcher.entryPath().c_str(), launcher.iconPath().c_str());
            return 0;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "murmly: %s\n", error.what());
            return 1;
        }
    }
    // What Murmly held on the clipboard, kept after it ended (started by Murmly itself).
    if (argc > 1 && std::string_view(argv[1]) == murmly::ClipboardKeeper::argument) {
        return murmly::ClipboardKeeper::serve(argc, argv);
    }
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
    // Light or dark as the desktop asks, with one accent across the windows: the onboarding's,
    // also the application icon's.
    murmly::Appearance::followDesktop();
    QApplication::setQuitOnLastWindowClosed(false);
    // One copy per user: a later start hands its request to the running one and ends. "--toggle"
    // starts or stops a dictation there, for a shortcut bound in the desktop's own settings.
    const bool toggle = app.arguments().contains("--toggle");
    // A copy that is quitting takes no request: this start waits for its end and then runs. A
    // toggle pressed during a recording that a quit ended before the press could reach it was
    // that recording's stop: the quit did it.
    murmly::SingleInstance instance;
    switch (instance.claimOrHandOver(toggle ? murmly::SingleInstance::toggleRequest
                                            : murmly::SingleInstance::showRequest)) {
    case murmly::SingleInstance::Arrival::handedOver:
    case murmly::SingleInstance::Arrival::stopDoneByAQuit: return 0;
    case murmly::SingleInstance::Arrival::claimed: break;
    case murmly::SingleInstance::Arrival::noAnswer:
        std::fprintf(stderr, "murmly: another Murmly is starting or not answering (%s); try again.\n",
                     murmly::SingleInstance::defaultDirectory().toLocal8Bit().constData());
        return 1;
    }
    // Logout, shutdown and `kill` end Murmly through its event loop, as its Quit does: a signal
    // that comes while it starts up is acted on once the loop runs.
    murmly::TerminationSignals termination;
    QObject::connect(&termination, &murmly::TerminationSignals::received, &app, [] { QCoreApplication::quit(); });
    murmly::MurmlyApp murmly({.settings = murmly::makeSettingsWindow, .onboarding = murmly::makeOnboardingWindow});
    // The quit's own work may take seconds. While it finishes the dictation, a start waits for
    // its end, except the stop of a recording the quit ends, which it takes; then nothing answers
    // (the saves that follow run without the event loop).
    QObject::connect(&murmly, &murmly::MurmlyApp::quitBegan, &instance, &murmly::SingleInstance::beginQuit);
    QObject::connect(&murmly, &murmly::MurmlyApp::quitDictationEnded, &instance, &murmly::SingleInstance::stopListening);
    QObject::connect(&murmly.orchestrator(), &murmly::DictationOrchestrator::recordingStarting, &instance,
                     &murmly::SingleInstance::recordingBegan);
    QObject::connect(&instance, &murmly::SingleInstance::requestReceived, &murmly, [&murmly](const QByteArray& request) {
        if (request == murmly::SingleInstance::toggleRequest) {
            murmly.orchestrator().toggleRecording();
        } else {
            murmly.showMenuBarWindow();
        }
    });
    murmly.start(toggle);
    // The press that started Murmly is not lost: it records once the speech model is ready.
    if (toggle) murmly.toggleWhenReady();
    const int status = app.exec();
    // A start that waited for this quit grabs the same keys once the lock goes (with `instance`,
    // below): they are let go first, or it would find them taken and move its defaults.
    hotkeys::GlobalHotkeys::shared().setPaused(true);
    return status;
}
