#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

namespace murmly {

// Keeps Murmly to one running copy per user: the first start holds a lock file and listens on a
// local socket, both in the user's private runtime folder ($XDG_RUNTIME_DIR/murmly). A later start
// finds the lock taken, hands its request to the running copy over the socket and exits. Requests
// are single words: "show" raises the window, "toggle" starts or stops a dictation. The socket is
// the user's alone (user-only permissions in a user-only folder), and a connecting process of
// another user is refused besides.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    static constexpr const char* showRequest = "show";
    static constexpr const char* toggleRequest = "toggle";

    // $XDG_RUNTIME_DIR/murmly, or a folder of Qt's runtime location when the variable is unset.
    static QString defaultDirectory();

    explicit SingleInstance(QString directory = defaultDirectory(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the running copy and listens for requests. A lock left by a
    // copy that crashed is taken over.
    bool claim();
    // Hands the request to the running copy; false when none answers within `wait`. Blocks: call
    // it before the event loop runs (or off the thread of a copy that listens).
    bool send(const QByteArray& request, std::chrono::milliseconds wait = std::chrono::seconds(3));

signals:
    void requestReceived(const QByteArray& request);

private:
    QString directory_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
};

}  // namespace murmly
