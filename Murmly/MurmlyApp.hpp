#pragma once

#include "Murmly/App/AppDelegate.hpp"
#include "Murmly/App/TrayShell.hpp"

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

class QEvent;
class QMenu;
class QMessageBox;
class QTimer;
class QWidget;

namespace persistence {
class ModelContainer;
}

namespace murmly {

class APIKeyStore;
class AppState;
class CheckForUpdatesViewModel;
class DictationOrchestrator;
class ErrorPresenter;
class HistoryService;
class LLMEnhancer;
class LocalLLMModelManager;
class MenuBarView;
class ModelManager;
class ModelReadiness;
class STTEngineRegistry;

// The application and the one place its long-lived objects are made and handed down: builds them
// once, in order (API key store, history store, model managers, engine registry, state, error
// presenter, enhancer, history service, the dictation's services and its orchestrator, update
// checker, window delegate), starts the one-time key metadata migration and the loading of the
// selected engine's model in the background, and at start() hands the menu-bar window to the tray
// shell (TrayShell). A history store or settings file that cannot be read
// does not stop the start and the user is told once: a damaged one is moved aside and a fresh one
// used; a history that cannot be written now (a lock, a full disk, a permission) stays as it is, is
// read, and gets this session's dictations once it can be written.
class MurmlyApp : public QObject {
    Q_OBJECT

public:
    // `windows` makes the settings and onboarding windows; left empty, simple stand-ins open.
    // What the user is told when the history or the settings cannot be written (%1: why).
    static constexpr const char* historyNotSavedNotice = "Dictations are not saved yet";
    static constexpr const char* historyNotSavedHint =
        "The history cannot be written now (%1). Murmly keeps your dictations and saves them as soon as it can.";
    static constexpr const char* historySavedNotice = "Dictations saved";
    static constexpr const char* historySavedHint = "The dictations that waited are now in the history.";
    static constexpr const char* historyNotDeletedNotice = "Dictations not deleted";
    static constexpr const char* historyNotDeletedHint =
        "The history cannot be written now (%1), so nothing was deleted. Try again in a moment.";
    static constexpr const char* historyLostNotice = "Dictations could not be saved";
    static constexpr const char* historyLostHint =
        "Murmly ended while the history could not be written; the last dictations are not in it.";
    static constexpr const char* settingsNotSavedNotice = "Settings are not saved";
    static constexpr const char* settingsNotSavedHint =
        "Murmly cannot write its settings (%1). Your changes hold until Murmly quits; it keeps trying to save them.";
    static constexpr const char* settingsSavedNotice = "Settings saved";
    static constexpr const char* settingsSavedHint = "The settings that waited are saved.";

    explicit MurmlyApp(AppDelegate::WindowMakers windows = {}, QObject* parent = nullptr);
    // With the API keys in `apiKeys` rather than in the user's keychain.
    MurmlyApp(AppDelegate::WindowMakers windows, std::shared_ptr<APIKeyStore> apiKeys, QObject* parent = nullptr);
    ~MurmlyApp() override;

    // Shows what the launch calls for: onboarding after 1.0 s at a first start, otherwise only
    // the tray icon (or, without a tray, the menu-bar window, unless a "--toggle" started
    // Murmly: that start takes no focus).
    void start(bool byToggle = false);

    AppState& appState() const { return *appState_; }
    ErrorPresenter& errorPresenter() const { return *errorPresenter_; }
    DictationOrchestrator& orchestrator() const { return *orchestrator_; }
    AppDelegate& appDelegate() const { return *appDelegate_; }
    MenuBarView& menuBarView() const { return *menuBarView_; }
    CheckForUpdatesViewModel& updaterViewModel() const { return *updaterViewModel_; }
    STTEngineRegistry& registry() const { return *registry_; }
    ModelManager& modelManager() const { return *modelManager_; }
    HistoryService& historyService() const { return *historyService_; }
    ModelReadiness& modelReadiness() const { return *modelReadiness_; }
    // After start(): whether the window sits behind a tray icon, and that icon's right-click menu
    // (made also where no tray shows it).
    bool hasTray() const { return trayShell_ && trayShell_->hasTray(); }
    QMenu* trayMenu() const { return trayShell_ ? trayShell_->menu() : nullptr; }
    // What went wrong opening the settings or the history store, once; empty when nothing did.
    const QString& startupProblems() const { return startupProblems_; }
    // The default shortcuts moved off keys another program holds at this start, one sentence each.
    const QString& movedShortcuts() const { return movedShortcuts_; }

    void showMenuBarWindow();
    // A "--toggle" that started the application: the recording begins once the speech model is
    // ready, or the user is told why it cannot (the download failed, no model).
    void toggleWhenReady();

    // What the application does on its way out, whichever way it is asked to end (the tray's
    // Quit, the window's, SIGTERM at logout): the dictation in flight is finished, for up to
    // `dictationWait`; what waits for the history and the settings is written, for up to
    // `saveWait`; and the clipboard's contents are handed on (see ClipboardKeeper). Runs once,
    // on the GUI thread, when the event loop is about to end.
    static constexpr std::chrono::milliseconds dictationWait{5000};
    static constexpr std::chrono::milliseconds saveWait{3000};
    void prepareToQuit();

signals:
    // The quit has begun, before anything of it is done: `endsRecording` when it ends a
    // recording (or a microphone still starting), whose stop the user may press meanwhile.
    void quitBegan(bool endsRecording);
    // The quit has taken the dictation in flight to its end (or given up waiting); what remains
    // is saving and handing the clipboard on.
    void quitDictationEnded();

public:
    // The program that keeps the clipboard after the end (ClipboardKeeper): this one by default.
    void setClipboardKeeperProgram(QString program) { keeperProgram_ = std::move(program); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void openHistoryStore();
    void watchSaves();
    void retrySettingsSave();
    // Offers the words held after the microphone stopped: transcribe or discard.
    void askAboutInterruption(double seconds);

    QString startupProblems_;
    // Sentences about default shortcuts moved at this start, told once.
    QString movedShortcuts_;
    std::shared_ptr<APIKeyStore> apiKeys_;
    std::unique_ptr<persistence::ModelContainer> sharedModelContainer_;
    std::unique_ptr<ModelManager> modelManager_;
    std::unique_ptr<STTEngineRegistry> registry_;
    std::unique_ptr<ModelReadiness> modelReadiness_;
    std::unique_ptr<LocalLLMModelManager> localModelManager_;
    std::unique_ptr<AppState> appState_;
    std::unique_ptr<ErrorPresenter> errorPresenter_;
    std::unique_ptr<LLMEnhancer> llmEnhancer_;
    std::unique_ptr<HistoryService> historyService_;
    std::unique_ptr<DictationOrchestrator> orchestrator_;
    std::unique_ptr<CheckForUpdatesViewModel> updaterViewModel_;
    std::unique_ptr<AppDelegate> appDelegate_;
    std::unique_ptr<MenuBarView> menuBarView_;
    std::unique_ptr<TrayShell> trayShell_;
    bool preparedToQuit_ = false;
    QString keeperProgram_;
    QTimer* settingsRetry_ = nullptr;
    std::chrono::milliseconds settingsRetryDelay_{1000};
    std::uint64_t settingsSaveObserver_ = 0;
    QMetaObject::Connection pendingToggle_;
    QPointer<QMessageBox> interruptionQuestion_;
    // The question was closed by the application (at quit), not answered.
    bool interruptionClosedByQuit_ = false;
    // The cuts whose words the open question offers.
    int interruptionCuts_ = 0;
    std::jthread engineLoad_;
    std::shared_ptr<std::atomic<bool>> keyMetadataMigrated_ = std::make_shared<std::atomic<bool>>(false);
    std::jthread keyMetadataMigration_;
};

}  // namespace murmly
