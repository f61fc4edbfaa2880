#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace murmly {

// Keeps Murmly to one running copy per user: the first start holds a lock file and listens on a
// local socket, both in the user's private runtime folder ($XDG_RUNTIME_DIR/murmly). A later start
// finds the lock taken, hands its request to the running copy over the socket and exits. Requests
// are single words: "show" raises the window, "toggle" starts or stops a dictation. The socket is
// the user's alone (user-only permissions in a user-only folder), and a connecting process of
// another user is refused besides.
//
// A quit can take seconds (it finishes the dictation in flight). A copy on its way out takes no
// request but keeps the lock to its end, so that no second copy runs beside it (both would grab
// the same shortcuts); a start meanwhile waits for that end and then becomes the running copy,
// rather than handing its request to a copy that is going away. One request is the quitting
// copy's own: the toggle that stops a recording the quit ends (the user's stop, pressed as the
// quit began) is taken there, so that it neither starts a recording in the next copy nor, late,
// stops the one the user starts next; a toggle whose program started during that recording,
// however it began, or during that quit but comes to run only after the quit is that stop too,
// also when another copy has started meanwhile.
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

    // What a start that found the lock taken comes to (see claimOrHandOver).
    enum class Arrival {
        handedOver,  // the running copy took the request: this start ends
        claimed,     // the copy that held the lock has ended: this process is now the running copy
        noAnswer,    // a copy holds the lock and does not answer
        stopDoneByAQuit,  // a toggle, the stop of a recording a quit has ended: this start ends
    };
    // For a start: claims the lock, or hands the request to the running copy, or, while the copy
    // holding the lock listens no more (it is quitting), waits up to `quitWait` for it to end and
    // claims the lock. A copy that takes the connection but does not answer within `answerWait`
    // counts as not answering. A toggle that is the stop of a recording a quit has ended (see
    // startedDuringAQuitAwaitingItsStop) goes to no copy: the one running may have started after
    // that quit, and would take it for a new dictation's start or stop. Blocks, like send().
    Arrival claimOrHandOver(const QByteArray& request, std::chrono::milliseconds answerWait = std::chrono::seconds(3),
                            std::chrono::milliseconds quitWait = std::chrono::seconds(30));

    // From the start of the quit on no request is acted on: it is answered "wait", and the start
    // that sent it waits for this copy's end and then runs (the lock is kept until this object
    // goes). When the quit ends a recording (`endsRecording`), the first toggle that comes is that
    // recording's stop: it is answered as taken, and nothing more is done.
    void beginQuit(bool endsRecording);
    // A recording is starting in this copy, whatever began it (a shortcut, a window's button, the
    // tray, a toggle): a toggle pressed from now on, until the quit that may end it, is its stop.
    void recordingBegan();
    // From then on nothing answers: a start waits for the lock.
    void stopListening();

    // For a toggle's start: whether its program started while a copy that has ended since
    // recorded or quit, the quit ending a recording whose stop had not reached it (from the
    // recording's start, or from the quit's start when none was told, to the quit's end). A
    // toggle of that kind is that recording's stop, pressed before or as the quit began, which
    // the quit has done: it does nothing more, and no later start is that stop. Any other start
    // leaves the quit's record be: the stop may still come after it (a program slow to run).
    bool startedDuringAQuitAwaitingItsStop();

signals:
    void requestReceived(const QByteArray& request);

private:
    QString directory_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
    // The file in which a quit that ended a recording keeps when it began and ended while that
    // recording's stop has not come: a start whose program began in between is that stop.
    QString quitAwaitingStopPath() const;
    bool quitting_ = false;
    // The quit ended a recording whose stop has not come yet.
    bool stopAwaited_ = false;
    // When this copy's latest recording began, in clock ticks since boot.
    std::optional<std::int64_t> recordingBegan_;
};

}  // namespace murmly
