#pragma once

#include "Murmly/Pipeline/MicTestBackend.hpp"
#include "Murmly/ViewModels/ViewClock.hpp"

#include <QWidget>

#include <array>
#include <memory>

class QLabel;
class QPushButton;

namespace murmly {

class Motion;
class WarmCardWidget;

// The last onboarding step: whether a capture source can be opened and whether key events can be
// posted into other programs, re-checked every 2 s until both were seen granted, and a microphone
// test whose seven-bar meter follows the input level and that passes once the level rises above
// 0.25; the test can be run again, and each run decides afresh. Under a Wayland session the accessibility row says what works instead of offering a
// button that could change nothing, and where the desktop asks for consent at the first paste it
// says so instead of showing a tick.
class MicTestStepView : public QWidget {
    Q_OBJECT

public:
    static constexpr std::array<double, 7> barMultipliers{0.5, 0.7, 0.9, 1.0, 0.85, 0.65, 0.45};
    static constexpr std::chrono::milliseconds permissionPeriod{2000};
    static constexpr std::chrono::milliseconds pollInterval{100};
    static constexpr int maxPolls = 300;
    static constexpr float passThreshold = 0.25f;
    // The keyboard row's note where the desktop asks the user at the first paste.
    static constexpr const char* consentAtFirstPasteNote = "Your desktop asks for your consent at the first paste";

    // The height of bar i: 8 while not testing, else level x 50 x its factor within 8...50.
    static double barHeight(int index, bool isTesting, float level);

    MicTestStepView(std::unique_ptr<MicTestBackend> backend, ViewClock& clock, QWidget* parent = nullptr);
    ~MicTestStepView() override;

    bool microphoneGranted() const noexcept { return microphoneGranted_; }
    bool accessibilityGranted() const noexcept { return accessibilityGranted_; }
    bool allPermissionsGranted() const noexcept { return allPermissionsGranted_; }
    bool isTesting() const noexcept { return isTesting_; }
    bool micTestPassed() const noexcept { return micTestPassed_; }
    double currentBarHeight(int index) const;
    // The height bar `index` is drawn at now: it eases towards currentBarHeight over 0.08 s while
    // the test listens and over 0.3 s back to rest.
    double shownBarHeight(int index) const;
    // How far "Microphone works!" has come in (0 to 1): it grows from the centre and fades in.
    double passedLineShown() const;

    void refreshPermissions();
    void pollPermissions();
    void grantMicrophone();
    void grantAccessibility();
    void toggleTest();
    void startTest();
    void stopTest();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The backend's answer to a start of the recording.
    void captureStarted(bool started);
    void watchLevel();
    void refresh();
    void followLevel();
    // One answer of a refreshPermissions round.
    void permissionAnswered();
    void showAccessibility(const input::AccessibilityTrust::Result& trust);

    std::unique_ptr<MicTestBackend> backend_;
    ViewClock& clock_;
    bool microphoneGranted_ = false;
    bool accessibilityGranted_ = false;
    QString accessibilityIssue_;
    bool consentAtFirstPaste_ = false;
    bool allPermissionsGranted_ = false;
    bool isTesting_ = false;
    bool isStarting_ = false;  // the microphone is asked for, or its recording is starting
    bool micTestPassed_ = false;
    int polls_ = 0;
    int pendingChecks_ = 0;  // answers still awaited of the current refreshPermissions round
    ViewClock::TimerHandle permissionTimer_;
    ViewClock::TimerHandle observeTask_;
    ViewClock::TimerHandle accessibilityRefresh_;

    WarmCardWidget* microphoneRow_;
    WarmCardWidget* accessibilityRow_;
    QPushButton* grantMicrophone_;
    QPushButton* grantAccessibility_;
    QLabel* microphoneCheck_;
    QLabel* accessibilityCheck_;
    QLabel* accessibilityNote_;
    // Why the microphone is missing, under the test: nothing on Linux grants it, so the user
    // must be told what to check.
    QLabel* microphoneNote_;
    bool microphoneAnswered_ = false;
    QWidget* meter_;
    QPushButton* testButton_;
    QLabel* passed_;
    Motion* passedShown_;
    std::array<Motion*, 7> shownBars_{};
};

}  // namespace murmly
