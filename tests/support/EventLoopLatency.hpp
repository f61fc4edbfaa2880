#pragma once
// How long the GUI thread's event loop went without serving a 20 ms timer while `during` ran on
// it and the loop then ran until `done` (or `timeout`): a frozen interface shows as one long
// stall, a running one as beats.
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>

namespace murmly::testing {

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
