#pragma once

#include "Platform/Input/AccessibilityTrust.hpp"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>

namespace murmly {

// Whether the two things a dictation needs are available: the microphone (a sound server with an
// input device; Linux has no consent prompt for it) and the right to post key events into other
// applications (an X11 display with XTEST, outside a Wayland session). Lives on the GUI thread;
// the flags change only there and notify only on a change.
class PermissionService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool microphoneGranted READ microphoneGranted NOTIFY microphoneGrantedChanged)
    Q_PROPERTY(bool accessibilityGranted READ accessibilityGranted WRITE setAccessibilityGranted NOTIFY accessibilityGrantedChanged)
    Q_PROPERTY(QString accessibilityIssue READ accessibilityIssue NOTIFY accessibilityIssueChanged)

public:
    static constexpr std::chrono::milliseconds accessibilityRefreshDelay{2000};

    explicit PermissionService(QObject* parent = nullptr);

    bool microphoneGranted() const noexcept { return microphoneGranted_; }
    bool accessibilityGranted() const noexcept { return accessibilityGranted_; }
    void setAccessibilityGranted(bool granted);
    // Why pasting is not possible (for example a Wayland session); empty when it is.
    QString accessibilityIssue() const { return accessibilityIssue_; }

    // Asks the sound server, without prompting anyone, off the GUI thread (a sound server that
    // hangs holds the question for seconds), then sets microphoneGranted and calls the completion
    // with the answer on the GUI thread.
    void requestMicrophone(std::function<void(bool granted)> completion = {});
    // After accessibilityRefreshDelay, checks whether key events can be posted (off the GUI
    // thread) and sets accessibilityGranted and accessibilityIssue; emits accessibilityRefreshed then.
    void refreshAccessibility();

signals:
    void microphoneGrantedChanged();
    void accessibilityGrantedChanged();
    void accessibilityIssueChanged();
    void accessibilityRefreshed();

private:
    void setMicrophoneGranted(bool granted);
    void checkAccessibilityNow();
    void applyAccessibility(const input::AccessibilityTrust::Result& trust);

    bool microphoneGranted_ = false;
    bool accessibilityGranted_ = false;
    QString accessibilityIssue_;
    std::uint64_t accessibilityCheck_ = 0;
};

}  // namespace murmly
