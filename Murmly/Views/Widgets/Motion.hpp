#pragma once

#include <QEasingCurve>
#include <QObject>
#include <QVariantAnimation>

#include <functional>

namespace murmly {

// The interface's animations: a value that glides to each new target over a fixed time with an
// easing curve (Qt's animation framework), calling back on every step so the owner can redraw.
// Tests switch every animation to instant, so that what they read is the end state at once.
class Motion : public QObject {
    Q_OBJECT

public:
    // Durations the interface uses, in milliseconds.
    static constexpr int hover = 150;       // pills and cards under the pointer, selection of a card
    static constexpr int press = 100;       // pills pressed
    static constexpr int levelMeter = 50;   // the menu-bar window's level meter, linear
    static constexpr int connector = 300;   // the status pill's connectors
    static constexpr int chip = 350;        // the status pill's chips (a spring, as an overshooting ease)
    static constexpr int stateChange = 250; // the status pill's waveform and size, onboarding capsules
    static constexpr int stepChange = 300;  // the onboarding step transition
    static constexpr int meterFollow = 80;  // the microphone test's meter while it listens
    static constexpr int meterRest = 300;   // the microphone test's meter going back to rest
    static constexpr int appear = 350;      // a line that comes or goes (the platform's default)

    static void setInstant(bool instant);
    static bool isInstant();

    Motion(double value, int durationMs, QEasingCurve easing, std::function<void()> onStep, QObject* parent);

    double value() const { return value_; }
    double target() const { return target_; }
    // Glides from the value shown now to `target`; at once in instant mode.
    void animateTo(double target);
    // The same over `durationMs` with `easing`, which stay for later glides.
    void animateTo(double target, int durationMs, const QEasingCurve& easing);
    // Jumps to `value` without animation.
    void setValue(double value);
    bool isRunning() const;

private:
    QVariantAnimation animation_;
    double value_;
    double target_;
    std::function<void()> onStep_;
};

}  // namespace murmly
