#pragma once

#include "Murmly/ViewModels/ViewServices.hpp"

#include <QSize>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace foundation {
class UserDefaults;
}

namespace murmly {

class Motion;

class AppState;
class ErrorPresenter;

// The first-run onboarding: three steps (engine, enhancement, permissions with a microphone
// test) under a row of progress capsules, with "Back", "Continue" (enabled only while the step is
// ready) and, on the last step, "Get Started", which records that onboarding is complete and
// hands over to the tray. Each step is made afresh whenever it is shown.
class OnboardingView : public QWidget {
    Q_OBJECT

public:
    static constexpr int totalSteps = 3;
    // The window's size while the step fits in it. A step that needs more room grows the window,
    // and the window returns to this size as soon as the step needs less again.
    static constexpr QSize windowSize{700, 600};

    // `onComplete` closes the window and moves the application to the tray.
    OnboardingView(ViewServices services, std::function<void()> onComplete, QWidget* parent = nullptr);

    int currentStep() const noexcept { return currentStep_; }
    bool canAdvance() const;
    QWidget* stepView() const { return step_; }
    QPushButton* backButton() const { return back_; }
    QPushButton* continueButton() const { return continue_; }
    QPushButton* getStartedButton() const { return getStarted_; }
    // The widths of the three capsules: 28 for the current step, 10 for the others.
    int capsuleWidth(int index) const;
    // The width drawn now: the capsules glide to their new widths over 0.25 s.
    double shownCapsuleWidth(int index) const;
    // How far the current step has come in (0 to 1): it slides in from the trailing edge and
    // fades in over 0.3 s.
    double stepEntrance() const;
    // While a step change runs: a picture of the step just left, sliding out towards the leading
    // edge and fading out as the next one comes in; null otherwise.
    QWidget* leavingStep() const;

    // What the last step says about where Murmly is found after onboarding and which keys dictate;
    // where the shortcuts fire only in X11 windows (X11 grabs in a Wayland session), it says so
    // and how to dictate anywhere.
    static QString whereMurmlyLives(const foundation::UserDefaults& defaults, bool hasTray, bool onlyInX11Windows = false);

    void goBack();
    void goForward();
    void completeOnboarding();

    // Watches the hosting window's layout so the window fits the current step.
    bool eventFilter(QObject* watched, QEvent* event) override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool shortcutsOnlyInX11Windows() const;
    void fitWindow();
    void showStep();
    void placeStep();
    void refresh();

    ViewServices services_;
    std::function<void()> onComplete_;
    int currentStep_ = 0;
    bool modelStepReady_ = false;
    bool enhanceStepReady_ = true;
    QWidget* capsules_;
    Motion* capsulePosition_;
    Motion* stepEntrance_;
    QWidget* stepArea_;
    QWidget* step_ = nullptr;
    QLabel* leaving_ = nullptr;
    QPoint leavingOrigin_;
    QPushButton* back_;
    QPushButton* continue_;
    QPushButton* getStarted_;
    QLabel* whereItLives_;
    bool fitPending_ = false;
};

// The onboarding window the application opens at a first start.
QWidget* makeOnboardingWindow(const ViewServices& services, AppState& state, ErrorPresenter& presenter);

}  // namespace murmly
