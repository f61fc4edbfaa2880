#include "Murmly/App/ClipboardKeeper.hpp"

#include <QClipboard>
#include <QDataStream>
#include <QIODevice>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>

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

QByteArray serialized(const QMimeData& contents) {
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    const QStringList formats = contents.formats();
    stream << static_cast<quint32>(formats.size());
    for (const QString& format : formats) stream << format << contents.data(format);
    return bytes;
}

QMimeData* deserialized(const QByteArray& bytes) {
    QDataStream stream(bytes);
    quint32 count = 0;
    stream >> count;
    auto* contents = new QMimeData;
    for (quint32 k = 0; k < count && stream.status() == QDataStream::Ok; ++k) {
        QString format;
        QByteArray data;
        stream >> format >> data;
        if (stream.status() == QDataStream::Ok) contents->setData(format, data);
    }
    return contents;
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
    if (!clipboard || !clipboard->ownsClipboard()) return false;
    if (clipboardManagerRunning()) return false;  // Qt hands the contents to it at the end
    const QMimeData* contents = clipboard->mimeData(QClipboard::Clipboard);
    if (!contents) return false;
    const QByteArray bytes = serialized(*contents);

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
    // It outlives Murmly: it must not hold Murmly's terminal or log pipe open (a reader waiting
    // for the end of Murmly's output would wait for the keeper's too).
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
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
    if (status != 0) {
        ::close(ends[1]);
        return false;
    }
    // A pipe whose reader died must not end this process.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    const bool sent = writeAll(ends[1], bytes);
    ::close(ends[1]);
    std::signal(SIGPIPE, previous);
    if (!sent) return false;

    // Until the keeper owns the clipboard: ending before would leave it empty for a moment, and a
    // copy the user made in that moment would then be replaced by the old contents.
    QEventLoop loop;
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    QObject::connect(clipboard, &QClipboard::changed, &loop, [&](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard && !clipboard->ownsClipboard()) loop.quit();
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!clipboard->ownsClipboard() || ::waitpid(pid, nullptr, WNOHANG) == pid) loop.quit();
    });
    poll.start(50);
    if (clipboard->ownsClipboard()) loop.exec();
    return !clipboard->ownsClipboard();
}

int ClipboardKeeper::serve(int argc, char** argv) {
    // It outlives Murmly: descriptors Murmly inherited from whoever started it (a pipe someone
    // waits on to close) are not held for the keeper's life.
    ::close_range(3, ~0U, 0);
    const QByteArray bytes = readAll(STDIN_FILENO);
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication application(argc, argv);
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setMimeData(deserialized(bytes), QClipboard::Clipboard);
    if (!clipboard->ownsClipboard()) return 1;
    QObject::connect(clipboard, &QClipboard::changed, &application, [clipboard](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard && !clipboard->ownsClipboard()) QCoreApplication::quit();
    });
    return application.exec();
}

}  // namespace murmly
