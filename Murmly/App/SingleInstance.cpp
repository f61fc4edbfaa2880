#include "Murmly/App/SingleInstance.hpp"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

namespace murmly {
namespace {

constexpr int requestLimit = 64;

QString socketPath(const QString& directory) { return directory + "/murmly.socket"; }

int remaining(const QDeadlineTimer& deadline) { return static_cast<int>(std::max<qint64>(1, deadline.remainingTime())); }

enum class Reply {
    ok,        // the running copy took the request
    gone,      // nothing listens, the connection closed unanswered, or "wait": a copy quitting or starting
    unanswered // connected, and no answer before the deadline
};

// One request over one connection.
Reply ask(const QString& path, const QByteArray& request, const QDeadlineTimer& deadline) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(remaining(deadline))) return Reply::gone;
    socket.write(request + "\n");
    socket.flush();
    while (!socket.canReadLine() && socket.state() == QLocalSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(remaining(deadline));
    }
    if (socket.canReadLine()) return socket.readLine().trimmed() == "ok" ? Reply::ok : Reply::gone;
    return socket.state() == QLocalSocket::ConnectedState ? Reply::unanswered : Reply::gone;
}

// Clock ticks since boot, the unit in which the kernel gives a process's start.
std::int64_t ticksSinceBoot() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const std::int64_t hertz = ::sysconf(_SC_CLK_TCK);
    return static_cast<std::int64_t>(now.tv_sec) * hertz + static_cast<std::int64_t>(now.tv_nsec) * hertz / 1000000000;
}

// When this process started, in clock ticks since boot (the 22nd field of /proc/self/stat, the
// 20th after the command name, which may hold spaces and parentheses); nothing when unreadable.
std::optional<std::int64_t> processStart() {
    QFile stat("/proc/self/stat");
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 1).simplified().split(' ');
    if (fields.size() < 20) return std::nullopt;
    bool number = false;
    const qint64 start = fields[19].toLongLong(&number);
    return number ? std::optional<std::int64_t>(start) : std::nullopt;
}

// The connecting process runs as this user: the folder's permissions already say so, this makes
// it independent of them.
bool fromThisUser(const QLocalSocket& socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return false;
    }
    return credentials.uid == ::getuid();
}

}  // namespace

QString SingleInstance::defaultDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const QString base = runtime && *runtime ? QString::fromLocal8Bit(runtime)
                                             : QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return base + "/murmly";
}

SingleInstance::SingleInstance(QString directory, QObject* parent) : QObject(parent), directory_(std::move(directory)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (!fromThisUser(*socket)) {
                socket->abort();
                continue;
            }
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                // Connected before the listening ended: the start that sent it waits for the end.
                if (!server_.isListening()) {
                    socket->abort();
                    return;
                }
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > requestLimit) socket->abort();
                    return;
                }
                const QByteArray request = socket->readLine(requestLimit).trimmed();
                const bool stopOfTheQuit = quitting_ && request == toggleRequest && std::exchange(stopAwaited_, false);
                if (stopOfTheQuit) QFile::remove(quitAwaitingStopPath());
                socket->write(!quitting_ || stopOfTheQuit ? "ok\n" : "wait\n");
                socket->flush();
                socket->disconnectFromServer();
                if (!quitting_ && (request == showRequest || request == toggleRequest)) emit requestReceived(request);
            });
        }
    });
}

SingleInstance::~SingleInstance() {
    // The stop never came while this copy ran: a toggle whose program started meanwhile, and
    // that takes the lock once it goes, is that stop.
    if (lock_ && stopAwaited_) {
        QFile record(quitAwaitingStopPath());
        if (record.open(QIODevice::Append)) record.write(" " + QByteArray::number(ticksSinceBoot()));
    }
}

QString SingleInstance::quitAwaitingStopPath() const { return directory_ + "/quit-awaiting-stop"; }

bool SingleInstance::claim() {
    QDir().mkpath(directory_);
    QFile::setPermissions(directory_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    lock_ = std::make_unique<QLockFile>(directory_ + "/murmly.lock");
    if (!lock_->tryLock(0)) {
        lock_.reset();
        return false;
    }
    // A socket file left by a copy that crashed would stop the listening.
    QLocalServer::removeServer(socketPath(directory_));
    return server_.listen(socketPath(directory_));
}

bool SingleInstance::send(const QByteArray& request, std::chrono::milliseconds wait) {
    // The running copy may still be starting: it holds the lock before it listens.
    const QDeadlineTimer deadline(wait.count());
    while (!deadline.hasExpired()) {
        switch (ask(socketPath(directory_), request, deadline)) {
        case Reply::ok: return true;
        case Reply::unanswered: return false;
        case Reply::gone: break;
        }
        QThread::msleep(50);
    }
    return false;
}

SingleInstance::Arrival SingleInstance::claimOrHandOver(const QByteArray& request, std::chrono::milliseconds answerWait,
                                                        std::chrono::milliseconds quitWait) {
    const QDeadlineTimer end(quitWait.count());
    for (;;) {
        const bool claimed = claim();
        // Read once the lock is free or held by a copy that is not quitting: while it quits the
        // record is not complete, and that copy takes the stop itself.
        if (request == toggleRequest && startedDuringAQuitAwaitingItsStop()) return Arrival::stopDoneByAQuit;
        if (claimed) return Arrival::claimed;
        switch (ask(socketPath(directory_), request, QDeadlineTimer(answerWait.count()))) {
        case Reply::ok: return Arrival::handedOver;
        case Reply::unanswered: return Arrival::noAnswer;
        case Reply::gone: break;  // quitting (or just starting): its end, or its listening, comes soon
        }
        if (end.hasExpired()) return Arrival::noAnswer;
        QThread::msleep(50);
    }
}

void SingleInstance::beginQuit(bool endsRecording) {
    quitting_ = true;
    stopAwaited_ = endsRecording;
    if (!endsRecording) return;
    // A toggle whose program started after the recording began and that has not reached this copy
    // was pressed during the recording: its stop, however slowly its program came to run.
    QFile record(quitAwaitingStopPath());
    if (record.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        record.write(QByteArray::number(recordingBegan_.value_or(ticksSinceBoot())));
    }
}

void SingleInstance::recordingBegan() { recordingBegan_ = ticksSinceBoot(); }

bool SingleInstance::startedDuringAQuitAwaitingItsStop() {
    QFile record(quitAwaitingStopPath());
    if (!record.open(QIODevice::ReadOnly)) return false;
    const QList<QByteArray> times = record.readAll().simplified().split(' ');
    record.close();
    // A start time alone: the quit is still under way, and its copy takes the stop itself (or it
    // crashed before its end).
    const auto started = processStart();
    if (times.size() != 2 || !started) return false;
    const bool stop = times[0].toLongLong() <= *started && *started <= times[1].toLongLong();
    // The stop is one press: another toggle pressed meanwhile starts a dictation, as it would
    // have had the stop come in time.
    if (stop) record.remove();
    return stop;
}

void SingleInstance::stopListening() { server_.close(); }

}  // namespace murmly
