#pragma once

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

namespace murmly {

// The timers of the settings and onboarding views (a status line that clears itself after 3 s,
// a permission re-check every 2 s, a level poll every 0.1 s). Views take a clock instead of
// making Qt timers themselves, so that tests can run time forward by hand.
class ViewClock {
public:
    // A running timer; cancelling it (or destroying its context object) stops it for good.
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void cancel() = 0;
    };
    using TimerHandle = std::shared_ptr<Timer>;

    virtual ~ViewClock() = default;

    // Calls `action` once, on the GUI thread, `delay` from now.
    virtual TimerHandle after(std::chrono::milliseconds delay, QObject* context, std::function<void()> action) = 0;
    // Calls `action` every `interval`, the first time one interval from now.
    virtual TimerHandle every(std::chrono::milliseconds interval, QObject* context, std::function<void()> action) = 0;

    // The clock of the running application, over Qt's precise timers.
    static ViewClock& system();
};

}  // namespace murmly
