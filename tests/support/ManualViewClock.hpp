#pragma once

#include "Murmly/ViewModels/ViewClock.hpp"

#include <QPointer>

#include <chrono>
#include <cstddef>
#include <list>

namespace murmly {

// A clock that stands still until told to move: advance() runs every timer that falls due on the
// way, in the order of their due times, each at its own instant. For tests of the views' timers.
class ManualViewClock final : public ViewClock {
public:
    TimerHandle after(std::chrono::milliseconds delay, QObject* context, std::function<void()> action) override;
    TimerHandle every(std::chrono::milliseconds interval, QObject* context, std::function<void()> action) override;

    void advance(std::chrono::milliseconds duration);
    std::chrono::milliseconds now() const { return now_; }
    // Timers that are neither cancelled, finished nor without their context.
    std::size_t pendingTimers() const;

private:
    struct Entry;
    class Handle;
    TimerHandle add(std::chrono::milliseconds delay, std::chrono::milliseconds interval, QObject* context,
                    std::function<void()> action);

    std::chrono::milliseconds now_{0};
    std::list<std::shared_ptr<Entry>> entries_;
};

}  // namespace murmly
