#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace foundation {
class UserDefaults;
}

namespace murmly {

class AppState;
class AudioLevelBar;
class CheckForUpdatesViewModel;
class DictationOrchestrator;
class ErrorPresenter;
class ModelReadiness;
enum class LLMProviderType;

// The application's main control surface, shown from its tray icon: the status line, a button
// that starts and stops a dictation, a middle area that follows the dictation (a level meter
// while recording, a spinner while processing, else the last text or a hint), a line that says
// whether AI enhancement is on, and buttons for the history, the settings, an update check and
// quitting. It also shows the errors of the dictation pipeline as an alert.
//
// Fixed width 320; the height follows the content. Lives on the GUI thread.
class MenuBarView : public QWidget {
    Q_OBJECT

public:
    static constexpr int width = 320;

    enum class MiddleArea { recording, processing, lastTranscription, hint };

    MenuBarView(DictationOrchestrator& orchestrator, CheckForUpdatesViewModel& updaterViewModel, AppState& appState,
                ErrorPresenter& errorPresenter, foundation::UserDefaults& defaults, QWidget* parent = nullptr);

    MiddleArea middleArea() const noexcept { return middleArea_; }
    // The provider the AI row shows, or nothing when the row is hidden: "llmEnabled" is on and
    // "llmProvider" names a provider other than none.
    static std::optional<LLMProviderType> aiRowProvider(const foundation::UserDefaults& defaults);
    // The hint of the idle window, naming the shortcut in force: "Press Alt+D or click above to
    // start", "Hold Alt+Space ..." when only push-to-talk is on, else "Click above to start". A
    // shortcut that `isActive` says another program holds is not offered.
    static QString hintText(const foundation::UserDefaults& defaults,
                            const std::function<bool(const std::string& name)>& isActive = {});
    // Follows the active engine's model: while it is not ready the header says so instead of
    // "Ready", "Start Recording" is disabled with the reason, and a row shows the download's
    // progress, or its failure with Retry, or Download; hidden once the model is ready.
    void setModelReadiness(ModelReadiness& readiness);
    // The error alert while it is open.
    QMessageBox* errorAlert() const { return errorAlert_; }
    // Opens a message of this window's (the error alert, a question about a dictation) above
    // it (or, while it is hidden, at the screen's centre), without taking the keyboard from the
    // window the user types into. The window becomes its parent while it is shown.
    // Every alert presented wears the one warning symbol (see showWarningSymbol). Alerts open
    // at once stand one below the other, none hiding another.
    void presentAlert(QMessageBox* alert);
    // The warning symbol of Murmly's alerts, in place of the desktop theme's own: a question and an
    // error side by side read as one application's.
    static void showWarningSymbol(QMessageBox* alert);

    QPushButton* recordButton() const { return recordButton_; }
    AudioLevelBar* levelBar() const { return levelBar_; }

    // Reads everything shown again, the two AI settings included.
    void refresh();

signals:
    // Each time the view is shown.
    void appeared();
    // The history and settings buttons: the application opens (or brings forward) those windows.
    void openHistoryRequested();
    void openSettingsRequested();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void buildLayout();
    std::function<bool(const std::string&)> activeShortcut() const;
    void refreshStatus();
    void refreshMiddleArea();
    void refreshAIRow();
    void refreshErrorAlert();
    void refreshUpdateButton();
    void refreshInactiveShortcuts();
    void refreshModelRow();
    void placeAlerts();

    DictationOrchestrator& orchestrator_;
    CheckForUpdatesViewModel& updaterViewModel_;
    AppState& appState_;
    ErrorPresenter& errorPresenter_;
    foundation::UserDefaults& defaults_;
    MiddleArea middleArea_ = MiddleArea::hint;

    QLabel* statusLabel_ = nullptr;
    QPushButton* recordButton_ = nullptr;
    QWidget* recordingArea_ = nullptr;
    AudioLevelBar* levelBar_ = nullptr;
    QWidget* processingArea_ = nullptr;
    QLabel* processingLabel_ = nullptr;
    QWidget* lastArea_ = nullptr;
    QLabel* lastLabel_ = nullptr;
    QWidget* hintArea_ = nullptr;
    // Shortcuts whose grab failed, with the reason; hidden when all are active.
    QLabel* inactiveShortcutsLabel_ = nullptr;
    QWidget* aiRow_ = nullptr;
    QLabel* aiSymbol_ = nullptr;
    QLabel* aiName_ = nullptr;
    QLabel* aiState_ = nullptr;
    QToolButton* updateButton_ = nullptr;
    QLabel* hintLabel_ = nullptr;
    ModelReadiness* readiness_ = nullptr;
    QWidget* modelRow_ = nullptr;
    QLabel* modelText_ = nullptr;
    QProgressBar* modelProgress_ = nullptr;
    QPushButton* modelButton_ = nullptr;
    QMessageBox* errorAlert_ = nullptr;
    // The alerts presented and still open, in the order they opened.
    std::vector<QPointer<QMessageBox>> presentedAlerts_;
};

}  // namespace murmly
