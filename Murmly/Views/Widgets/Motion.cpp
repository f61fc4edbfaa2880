#include "Murmly/Views/Widgets/Motion.hpp"

#include <atomic>

namespace murmly {
namespace {
std::atomic<bool> instantMotion{false};
}

void Motion::setInstant(bool instant) { instantMotion = instant; }

bool Motion::isInstant() { return instantMotion; }

Motion::Motion(double value, int durationMs, QEasingCurve easing, std::function<void()> onStep, QObject* parent)
    : QObject(parent), value_(value), target_(value), onStep_(std::move(onStep)) {
    animation_.setDuration(durationMs);
    animation_.setEasingCurve(easing);
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& current) {
        value_ = current.toDouble();
        if (onStep_) onStep_();
    });
}

void Motion::animateTo(double target) {
    if (target == target_ && (isRunning() || value_ == target)) return;
    target_ = target;
    animation_.stop();
    if (isInstant() || animation_.duration() <= 0) {
        setValue(target);
        return;
    }
    animation_.setStartValue(value_);
    animation_.setEndValue(target);
    animation_.start();
}

void Motion::animateTo(double target, int durationMs, const QEasingCurve& easing) {
    if (animation_.duration() != durationMs || animation_.easingCurve() != easing) {
        // Only a glide that has not begun yet takes the new timing; one under way keeps its own.
        if (!isRunning()) {
            animation_.setDuration(durationMs);
            animation_.setEasingCurve(easing);
        } else if (target != target_) {
            animation_.stop();
            animation_.setDuration(durationMs);
            animation_.setEasingCurve(easing);
        }
    }
    animateTo(target);
}

void Motion::setValue(double value) {
    animation_.stop();
    value_ = value;
    target_ = value;
    if (onStep_) onStep_();
}

bool Motion::isRunning() const { return animation_.state() == QAbstractAnimation::Running; }

}  // namespace murmly
