#pragma once
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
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

// How long the GUI thread's event loop went without serving a 20 ms timer while `during` ran on
// it and the loop then ran until `done` (or `timeout`): a frozen interface shows as one long
// stall, a running one as beats.
inline std::chrono::milliseconds longestStall(const std::function<void()>& during, const std::function<bool()>& done,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    auto longest = Clock::duration::zero();
    QTimer beat;
    beat.setInterval(20);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longest = std::max(longest, now - last);
        last = now;
    });
    beat.start();
    last = Clock::now();
    during();
    longest = std::max(longest, Clock::now() - last);
    last = Clock::now();
    const auto deadline = Clock::now() + timeout;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done() || Clock::now() >= deadline) loop.quit();
    });
    poll.start();
    if (!done()) loop.exec();
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

// Runs the event loop for `span`, returning the longest stall meanwhile (see above).
inline std::chrono::milliseconds longestStallFor(std::chrono::milliseconds span, const std::function<void()>& during = [] {}) {
    const auto until = std::chrono::steady_clock::now() + span;
    return longestStall(during, [until] { return std::chrono::steady_clock::now() >= until; }, span * 2);
}

}  // namespace murmly::testing
