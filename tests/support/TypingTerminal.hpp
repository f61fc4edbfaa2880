#pragma once
// A terminal whose shell writes what it receives to a file at once (no line editing), so a test
// reads back exactly the keys and pastes it got: "foot" (a native Wayland window), "konsole" (a
// native Qt one, which pastes only the clipboard's MIME text types, as Qt programs do) or "xterm"
// (an X11 one); foot and xterm with a class of their own for the compositor to find, Konsole by
// its own ("org.kde.konsole"). It takes the focus as it opens; the caller waits for that and for
// its start.
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

namespace murmly::testing {

inline std::unique_ptr<QProcess> startTypingTerminal(const QString& program, const QString& typedFile) {
    const QString shell = "stty -icanon -echo; exec cat > '" + typedFile + "'";
    auto terminal = std::make_unique<QProcess>();
    if (program == "foot") {
        terminal->start("foot", {"--app-id=murmly-test-foot", "sh", "-c", shell});
    } else if (program == "konsole") {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "wayland");
        terminal->setProcessEnvironment(environment);
        terminal->start("konsole", {"--nofork", "-e", "sh", "-c", shell});
    } else {
        terminal->start("xterm", {"-class", "murmly-test-xterm", "-e", "sh", "-c", shell});
    }
    return terminal;
}

}  // namespace murmly::testing
