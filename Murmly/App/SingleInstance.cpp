#include "Murmly/App/SingleInstance.hpp"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace murmly {
namespace {

constexpr int requestLimit = 64;

QString socketPath(const QString& directory) { return directory + "/murmly.socket"; }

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
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > requestLimit) socket->abort();
                    return;
                }
                const QByteArray request = socket->readLine(requestLimit).trimmed();
                socket->write("ok\n");
                socket->flush();
                socket->disconnectFromServer();
                if (request == showRequest || request == toggleRequest) emit requestReceived(request);
            });
        }
    });
}

SingleInstance::~SingleInstance() = default;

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
        QLocalSocket socket;
        socket.connectToServer(socketPath(directory_));
        if (socket.waitForConnected(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
            socket.write(request + "\n");
            socket.flush();
            while (!socket.canReadLine() && socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
            }
            return socket.readLine().trimmed() == "ok";
        }
        QThread::msleep(50);
    }
    return false;
}

}  // namespace murmly
