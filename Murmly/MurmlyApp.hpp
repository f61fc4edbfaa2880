#pragma once

#include "Murmly/App/AppDelegate.hpp"

#include <QObject>
#include <QString>

#include <memory>
#include <thread>

class QIcon;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace persistence {
class ModelContainer;
}

namespace murmly {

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
// once, in order (history store, model managers, engine registry, state, error presenter, enhancer,
// history service, orchestrator with its hotkeys, update checker, window delegate), starts the one-time key
// metadata migration and the loading of the selected engine's model in the background and puts the
// menu-bar window behind a tray icon. Where no tray exists the window opens as a small normal
// window instead; closing it hides it and the program keeps running. A history store or settings file that cannot be read
// does not stop the start: it is moved aside, a fresh one is used and the user is told once.
class MurmlyApp : public QObject {
    Q_OBJECT

public:
    // `windows` makes the settings and onboarding windows; left empty, simple stand-ins open.
    // Told once when the window of a desktop without a tray is closed.
    static constexpr const char* stillRunningNotice = "Murmly is still running";
    static constexpr const char* stillRunningHint =
        "Dictate with your shortcut. Start Murmly again from the application menu to open its window.";

    explicit MurmlyApp(AppDelegate::WindowMakers windows = {}, QObject* parent = nullptr);
    ~MurmlyApp() override;

    // Shows what the launch calls for: onboarding after 1.0 s at a first start, otherwise only
    // the tray icon (or, without a tray, the menu-bar window).
    void start();

    AppState& appState() const { return *appState_; }
    ErrorPresenter& errorPresenter() const { return *errorPresenter_; }
    DictationOrchestrator& orchestrator() const { return *orchestrator_; }
    AppDelegate& appDelegate() const { return *appDelegate_; }
    MenuBarView& menuBarView() const { return *menuBarView_; }
    CheckForUpdatesViewModel& updaterViewModel() const { return *updaterViewModel_; }
    STTEngineRegistry& registry() const { return *registry_; }
    ModelManager& modelManager() const { return *modelManager_; }
    ModelReadiness& modelReadiness() const { return *modelReadiness_; }
    bool hasTray() const { return tray_ != nullptr; }
    // The tray icon's right-click menu (made at start(), also where no tray shows it).
    QMenu* trayMenu() const { return trayMenu_.get(); }
    // What went wrong opening the settings or the history store, once; empty when nothing did.
    const QString& startupProblems() const { return startupProblems_; }
    // The default shortcuts moved off keys another program holds at this start, one sentence each.
    const QString& movedShortcuts() const { return movedShortcuts_; }

    void showMenuBarWindow();
    // A "--toggle" that started the application: the recording begins once the speech model is
    // ready, or the user is told why it cannot (the download failed, no model).
    void toggleWhenReady();

private:
    void openHistoryStore();
    void placeMenuBarWindow();
    void buildTrayMenu();
    QIcon trayIcon() const;
    // Tells the user of a failure they may not have seen: a tray balloon or a desktop notification
    // when the window that would show it is hidden (or, without a tray, not in front).
    void tellUnseenFailure();
    bool eventFilter(QObject* watched, QEvent* event) override;

    QString startupProblems_;
    // Sentences about default shortcuts moved at this start, told once.
    QString movedShortcuts_;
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
    std::unique_ptr<QMenu> trayMenu_;
    QSystemTrayIcon* tray_ = nullptr;
    bool toldWhereItWent_ = false;
    QMetaObject::Connection pendingToggle_;
    std::jthread engineLoad_;
    std::jthread keyMetadataMigration_;
};

}  // namespace murmly
