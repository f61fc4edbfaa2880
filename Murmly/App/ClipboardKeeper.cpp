#include "Murmly/App/ClipboardKeeper.hpp"

#include "Murmly/Pipeline/KeptClipboard.hpp"
#include "Murmly/Pipeline/TextPaster.hpp"
#include "Platform/Input/InputError.hpp"
#include "Platform/Input/WaylandClipboard.hpp"
#include "Platform/Portal/DesktopPortal.hpp"

#include <QClipboard>
#include <QDataStream>
#include <QIODevice>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMimeData>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace murmly {
namespace {

// Every type of the clipboard, as its program served it, with its bytes, and the types its program
// listed that were left out (the keeper does not make them from the text either); then the same of
// the primary selection (none where it is not handed over).
QByteArray serialized(const KeptClipboard& contents, const KeptClipboard& primary = {}) {
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    for (const KeptClipboard* selection : {&contents, &primary}) {
        const input::WaylandClipboard::Contents types = selection->types();
        stream << static_cast<quint32>(types.size());
        for (const auto& [type, data] : types) {
            stream << QString::fromStdString(type) << QByteArray::fromStdString(data);
        }
        stream << static_cast<quint32>(selection->leftOut().size());
        for (const std::string& type : selection->leftOut()) stream << QString::fromStdString(type);
    }
    return bytes;
}

KeptClipboard deserialized(QDataStream& stream) {
    quint32 count = 0;
    stream >> count;
    input::WaylandClipboard::Contents contents;
    for (quint32 k = 0; k < count && stream.status() == QDataStream::Ok; ++k) {
        QString format;
        QByteArray data;
        stream >> format >> data;
        if (stream.status() == QDataStream::Ok) contents.emplace_back(format.toStdString(), data.toStdString());
    }
    std::vector<std::string> leftOut;
    stream >> count;
    for (quint32 k = 0; k < count && stream.status() == QDataStream::Ok; ++k) {
        QString type;
        stream >> type;
        if (stream.status() == QDataStream::Ok) leftOut.push_back(type.toStdString());
    }
    return KeptClipboard::of(contents, std::move(leftOut));
}

bool writeAll(int fd, const QByteArray& bytes) {
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += n;
    }
    return true;
}

QByteArray readAll(int fd) {
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, n);
    }
    return bytes;
}

// How long the keeper reads what the Wayland clipboard holds before it takes it over.
constexpr std::chrono::milliseconds selectionReadLimit{2000};
// Once the clipboard is another's, how long the keeper waits for a reader that takes nothing.
constexpr std::chrono::milliseconds readerStallLimit{60000};

// Where the Wayland clipboard can be set by a program without the focus, the keeper serves it
// there: the compositor's XWayland bridge may hold CLIPBOARD_MANAGER (wlroots does) without
// keeping anything, and a native window reads the Wayland clipboard anyway.
bool keepsOnWayland() {
    return portal::DesktopPortal::isWaylandSession() && input::WaylandClipboard::isOffered();
}

}  // namespace

bool ClipboardKeeper::clipboardManagerRunning() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const Atom manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
    const bool running = XGetSelectionOwner(display, manager) != None;
    XCloseDisplay(display);
    return running;
}

bool ClipboardKeeper::handOver(const QString& program, std::chrono::milliseconds limit) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    const bool onWayland = keepsOnWayland();
    QByteArray bytes;
    // On X11 the primary selection too: a dictation left for xterm's Shift+Insert is there.
    bool handsClipboard = false;
    bool handsPrimary = false;
    if (const auto wayland = TextPaster::waylandClipboardInUse(); onWayland && wayland && wayland->holdsSelection()) {
        // A dictation for a native window, which this process serves on the Wayland clipboard.
        bytes = serialized(KeptClipboard::of(wayland->contents()));
    } else {
        // Qt hands the clipboard to a manager at the end; no manager keeps the primary selection.
        handsClipboard = clipboard->ownsClipboard() && (onWayland || !clipboardManagerRunning());
        handsPrimary = !onWayland && clipboard->supportsSelection() && clipboard->ownsSelection();
        const QMimeData* contents = handsClipboard ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
        const QMimeData* primary = handsPrimary ? clipboard->mimeData(QClipboard::Selection) : nullptr;
        handsClipboard = contents != nullptr;
        handsPrimary = primary != nullptr;
        if (!handsClipboard && !handsPrimary) return false;
        bytes = serialized(contents ? KeptClipboard::of(*contents) : KeptClipboard{},
                           primary ? KeptClipboard::of(*primary) : KeptClipboard{});
    }

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    // On Wayland the keeper says on this pipe when it serves the clipboard.
    int ready[2] = {-1, -1};
    if (onWayland && ::pipe2(ready, O_CLOEXEC) != 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
    // It outlives Murmly: it must not hold Murmly's terminal or log pipe open (a reader waiting
    // for the end of Murmly's output would wait for the keeper's too).
    if (onWayland) {
        posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own session: a terminal's Ctrl+C or a signal to Murmly's group does not end it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    const QByteArray path = program.toLocal8Bit();
    char* arguments[] = {const_cast<char*>(path.constData()), const_cast<char*>(argument), nullptr};
    pid_t pid = 0;
    const int status = posix_spawn(&pid, path.constData(), &actions, &attributes, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(ends[0]);
    if (onWayland) ::close(ready[1]);
    if (status != 0) {
        ::close(ends[1]);
        if (onWayland) ::close(ready[0]);
        return false;
    }
    // A pipe whose reader died must not end this process.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    const bool sent = writeAll(ends[1], bytes);
    ::close(ends[1]);
    std::signal(SIGPIPE, previous);
    if (!sent) {
        if (onWayland) ::close(ready[0]);
        return false;
    }

    if (onWayland) {
        // One byte once the compositor took the contents; the end of the pipe if it did not. The
        // keeper first reads what the Wayland clipboard holds, which may be this process's own X11
        // clipboard passed on by XWayland: the events are served meanwhile.
        bool served = false;
        QEventLoop loop;
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        QSocketNotifier answer(ready[0], QSocketNotifier::Read);
        QObject::connect(&answer, &QSocketNotifier::activated, &loop, [&] {
            char byte = 0;
            served = ::read(ready[0], &byte, 1) == 1;
            loop.quit();
        });
        loop.exec();
        answer.setEnabled(false);
        ::close(ready[0]);
        return served;
    }

    // Until the keeper owns what it was handed: ending before would leave it empty for a moment,
    // and a copy the user made in that moment would then be replaced by the old contents.
    const auto handedOver = [&] {
        return (!handsClipboard || !clipboard->ownsClipboard()) &&
               (!handsPrimary || !clipboard->ownsSelection());
    };
    QEventLoop loop;
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    QObject::connect(clipboard, &QClipboard::changed, &loop, [&] {
        if (handedOver()) loop.quit();
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (handedOver() || ::waitpid(pid, nullptr, WNOHANG) == pid) loop.quit();
    });
    poll.start(50);
    if (!handedOver()) loop.exec();
    return handedOver();
}

int ClipboardKeeper::serve(int argc, char** argv) {
    // A program that closes its end of a clipboard pipe early (a paste given up, `wl-paste | head`)
    // must not end the keeper, and the clipboard with it.
    std::signal(SIGPIPE, SIG_IGN);
    // It outlives Murmly: descriptors Murmly inherited from whoever started it (a pipe someone
    // waits on to close) are not held for the keeper's life.
    ::close_range(3, ~0U, 0);
    const QByteArray bytes = readAll(STDIN_FILENO);
    QDataStream stream(bytes);
    const KeptClipboard contents = deserialized(stream);
    const KeptClipboard primary = deserialized(stream);
    if (keepsOnWayland()) {
        try {
            input::WaylandClipboard wayland;
            const input::WaylandClipboard::Contents kept = contents.waylandContents();
            // The user may have copied something in a native window since Murmly last set the
            // clipboard (the compositor passes it on to X11 programs only once one has the focus,
            // so Murmly still owned the X11 clipboard): that newer copy stays.
            if (wayland.selectionDiffersFrom(kept, selectionReadLimit)) return 1;
            wayland.set(kept);
            [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, "1", 1);
            ::close(STDOUT_FILENO);
            wayland.waitUntilReplaced();
            // A program still reading what was kept gets all of it.
            wayland.finishRequests(readerStallLimit);
            return 0;
        } catch (const input::InputError&) {
            return 1;
        }
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication application(argc, argv);
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!contents.empty()) clipboard->setMimeData(contents.mimeData(), QClipboard::Clipboard);
    if (!primary.empty()) clipboard->setMimeData(primary.mimeData(), QClipboard::Selection);
    // Until other programs took both over.
    const auto keepsAny = [clipboard] { return clipboard->ownsClipboard() || clipboard->ownsSelection(); };
    if (!keepsAny()) return 1;
    QObject::connect(clipboard, &QClipboard::changed, &application, [keepsAny] {
        if (!keepsAny()) QCoreApplication::quit();
    });
    return application.exec();
}

}  // namespace murmly
