#include "tests/support/ManualViewClock.hpp"

#include <algorithm>

namespace murmly {

struct ManualViewClock::Entry {
    std::chrono::milliseconds due{0};
    std::chrono::milliseconds interval{0};  // zero: once
    QPointer<QObject> context;
    bool hadContext = false;
    bool cancelled = false;
    std::function<void()> action;

    bool alive() const { return !cancelled && (!hadContext || context); }
};

class ManualViewClock::Handle final : public ViewClock::Timer {
public:
    explicit Handle(std::weak_ptr<Entry> entry) : entry_(std::move(entry)) {}
    void cancel() override {
        if (auto entry = entry_.lock()) entry->cancelled = true;
    }

private:
    std::weak_ptr<Entry> entry_;
};

ViewClock::TimerHandle ManualViewClock::after(std::chrono::milliseconds delay, QObject* context,
                                             std::function<void()> action) {
    return add(delay, std::chrono::milliseconds(0), context, std::move(action));
}

ViewClock::TimerHandle ManualViewClock::every(std::chrono::milliseconds interval, QObject* context,
                                             std::function<void()> action) {
    return add(interval, interval, context, std::move(action));
}

ViewClock::TimerHandle ManualViewClock::add(std::chrono::milliseconds delay, std::chrono::milliseconds interval,
                                           QObject* context, std::function<void()> action) {
    auto entry = std::make_shared<Entry>();
    entry->due = now_ + delay;
    entry->interval = interval;
    entry->context = context;
    entry->hadContext = context != nullptr;
    entry->action = std::move(action);
    entries_.push_back(entry);
    return std::make_shared<Handle>(entry);
}

void ManualViewClock::advance(std::chrono::milliseconds duration) {
    const auto target = now_ + duration;
    for (;;) {
        entries_.remove_if([](const std::shared_ptr<Entry>& entry) { return !entry->alive(); });
        auto next = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a->due < b->due; });
        if (next == entries_.end() || (*next)->due > target) break;
        const std::shared_ptr<Entry> entry = *next;
        now_ = entry->due;
        if (entry->interval.count() > 0) {
            entry->due += entry->interval;
        } else {
            entry->cancelled = true;  // a one-shot timer is finished once it has run
        }
        entry->action();
    }
    now_ = target;
}

std::size_t ManualViewClock::pendingTimers() const {
    return std::count_if(entries_.begin(), entries_.end(), [](const auto& entry) { return entry->alive(); });
}

}  // namespace murmly
