#include "Murmly/ViewModels/ViewClock.hpp"

#include <QPointer>
#include <QTimer>

namespace murmly {
namespace {

class QtTimer final : public ViewClock::Timer {
public:
    QtTimer(std::chrono::milliseconds delay, bool repeating, QObject* context, std::function<void()> action)
        : timer_(new QTimer(context)) {
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setSingleShot(!repeating);
        timer_->setInterval(delay);
        QObject::connect(timer_, &QTimer::timeout, timer_, [timer = timer_.data(), repeating, action = std::move(action)] {
            if (!repeating) timer->deleteLater();
            action();
        });
        timer_->start();
    }
    ~QtTimer() override = default;

    void cancel() override {
        if (timer_) {
            timer_->stop();
            timer_->deleteLater();
        }
        timer_ = nullptr;
    }

private:
    QPointer<QTimer> timer_;
};

class SystemClock final : public ViewClock {
public:
    TimerHandle after(std::chrono::milliseconds delay, QObject* context, std::function<void()> action) override {
        return std::make_shared<QtTimer>(delay, false, context, std::move(action));
    }
    TimerHandle every(std::chrono::milliseconds interval, QObject* context, std::function<void()> action) override {
        return std::make_shared<QtTimer>(interval, true, context, std::move(action));
    }
};

}  // namespace

ViewClock& ViewClock::system() {
    static SystemClock clock;
    return clock;
}

}  // namespace murmly
