#pragma once

#include "Murmly/ViewModels/ViewServices.hpp"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

namespace persistence {
class ModelContext;
}

namespace murmly {

class AppState;
class CheckForUpdatesViewModel;
class ErrorPresenter;
class HistoryService;

// Opens the application's windows on demand: the settings and history windows when asked (the
// menu-bar window's buttons; a visible one is brought to the front, one that was closed is made
// again), and the onboarding window at a first start, 1.0 s after launch.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    // How the settings and onboarding windows are made, from the application's services. An empty
    // maker stands in a simple window of its own.
    struct WindowMakers {
        std::function<QWidget*(const ViewServices& services, CheckForUpdatesViewModel& updater, ErrorPresenter& presenter)>
            settings;
        std::function<QWidget*(const ViewServices& services, AppState& state, ErrorPresenter& presenter)> onboarding;
    };

    static constexpr int onboardingDelayMs = 1000;

    AppDelegate(ViewServices services, WindowMakers makers, CheckForUpdatesViewModel& updaterViewModel,
                QObject* parent = nullptr);
    ~AppDelegate() override;

    // Shows onboarding when it is not complete. Returns whether onboarding is scheduled (the
    // application then runs as a regular one).
    bool applicationDidFinishLaunching();

    // Handed over once by the application at start; the history opens only with them.
    void setAppState(AppState* state) { appState_ = state; }
    // The history service, whose context the history window shows and whose worker deletes.
    void setHistory(HistoryService* history) { history_ = history; }

    void showOnboarding();
    void openSettings();
    void openHistory();

    QWidget* settingsWindow() const { return settingsWindow_.get(); }
    QWidget* historyWindow() const { return historyWindow_.get(); }
    QWidget* onboardingWindow() const { return onboardingWindow_.get(); }

private:
    static void bringToFront(QWidget& window);

    ViewServices services_;
    WindowMakers makers_;
    CheckForUpdatesViewModel& updaterViewModel_;
    std::unique_ptr<QWidget> settingsWindow_;
    std::unique_ptr<QWidget> historyWindow_;
    std::unique_ptr<QWidget> onboardingWindow_;
    std::unique_ptr<ErrorPresenter> settingsPresenter_;
    std::unique_ptr<ErrorPresenter> onboardingPresenter_;
    std::unique_ptr<AppState> onboardingState_;
    AppState* appState_ = nullptr;
    HistoryService* history_ = nullptr;
};

}  // namespace murmly
