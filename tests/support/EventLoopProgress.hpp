#pragma once
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <chrono>
#include <functional>

namespace murmly::testing {

// Whether the GUI thread's event loop runs an event posted now while `held` is still true (a
// worker that waits for what the test holds back): a loop that waited for the same thing could
// not. Proves a call did not block the loop by progress, not by how long anything took, so a
// loaded machine cannot fail it; `limit` only ends a test whose loop is frozen.
inline bool eventLoopRunsWhile(const std::function<bool()>& held,
                               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    bool handled = false;
    bool stillHeld = false;
    QObject receiver;  // takes the event along when it goes, should the loop never run it
    QMetaObject::invokeMethod(
        &receiver,
        [&] {
            stillHeld = held();
            handled = true;
        },
        Qt::QueuedConnection);
    const QDeadlineTimer deadline(limit);
    while (!handled && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return handled && stillHeld;
}

}  // namespace murmly::testing
