#pragma once

#include "Murmly/Pipeline/StatusPanel.hpp"

#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace murmly {

class AppState;
class AudioCaptureService;
class StatusBarView;

// The small pill that floats at the top centre of the user's screen while a dictation runs. It is a
// frameless window above the others that never takes the keyboard focus, so the paste lands in
// the user's window; it still takes clicks (a tap stops the recording). Each showing hosts a new
// status view that follows the application state and the microphone level; hiding fades it out,
// after a delay that keeps it on screen for at least 0.8 s.
class StatusBarPanel : public QWidget, public StatusPanel {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds fadeInDuration{300};
    static constexpr std::chrono::milliseconds fadeOutDuration{250};
    static constexpr double minimumVisibleSeconds = 0.8;
    // Gap between the top of the screen's available area and the pill's top edge.
    static constexpr int topMargin = 8;

    explicit StatusBarPanel(QWidget* parent = nullptr);
    ~StatusBarPanel() override;

    // Shows a new status view for this dictation, placed at the top centre of the user's screen,
    // and fades it in. Cancels a pending dismissal and any fade-out still running.
    void show(AppState& appState, AudioCaptureService& audioCaptureService, bool showEnhanceStage,
              std::function<void()> onStop) override;
    // Fades out after max(delay, what remains of the minimum time on screen).
    void dismiss(double delaySeconds) override;
    // Cancels a pending dismissal and fades out now.
    void dismissNow() override;
    // Shows the text in place of the stages, then fades out after the delay.
    void showNotice(const std::string& text, double delaySeconds) override;
    // The text of the notice shown, empty when none is.
    QString noticeText() const;
    void markFailed() override;
    // Fades out now; when the fade ends, the view is removed and the window hidden, unless a new
    // showing began meanwhile.
    void fadeOut();
    // Cancels a pending dismissal, if any.
    void cancelPendingDismissal();

    // How long dismiss waits: max(delay, max(0, 0.8 - elapsed)); without a showing, the delay
    // counts as the elapsed time.
    static double dismissWait(double delaySeconds, std::optional<double> secondsSinceShow);

    bool hasPendingDismissal() const { return dismissTimer_.isActive(); }
    bool isFadingOut() const;
    // The status view of the current showing, or null when hidden.
    StatusBarView* hostingView() const;

private:
    QPointer<QLabel> notice_;

public:

signals:
    // After a fade-out has hidden the panel.
    void hidden();

private:
    void removeHostingView();
    // The screen the user works on: the one with the focused window, else the one with the
    // pointer (a native window of a Wayland session is unknown to X11), else the primary one.
    static QScreen* usersScreen();
    void placeAtTopCentre();
    void animateOpacity(double to, std::chrono::milliseconds duration, QEasingCurve curve);

    QPointer<StatusBarView> hostingView_;
    // Where this showing is placed, chosen as it begins.
    QPointer<QScreen> screen_;
    QTimer dismissTimer_;
    std::optional<std::chrono::steady_clock::time_point> showTime_;
    QVariantAnimation opacity_;
    // Counts the showings, so that a fade-out started for one showing cannot hide the next.
    std::uint64_t generation_ = 0;
    bool fadingOut_ = false;
};

}  // namespace murmly
