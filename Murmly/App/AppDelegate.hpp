#pragma once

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

// Opens the application's windows on demand: the settings and history windows on the
// notifications "openSettings" and "openHistory" (bringing a visible one to the front, replacing
// one that was closed), and the onboarding window at a first start, 1.0 s after launch.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    // How the settings and onboarding windows are made. The defaults are simple stand-ins; the
    // settings and onboarding views install their own makers here before the application starts.
    struct WindowFactories {
        std::function<QWidget*(CheckForUpdatesViewModel& updater, ErrorPresenter& presenter)> settings;
        std::function<QWidget*(AppState& state, ErrorPresenter& presenter)> onboarding;
    };
    static WindowFactories& windowFactories();

    static constexpr int onboardingDelayMs = 1000;

    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // Starts listening for the notifications and shows onboarding when it is not complete.
    // Returns whether onboarding is scheduled (the application then runs as a regular one).
    bool applicationDidFinishLaunching();

    // Handed over once by the application at start; the history opens only with them.
    void setAppState(AppState* state) { appState_ = state; }
    void setModelContext(persistence::ModelContext* context) { modelContext_ = context; }
    void setUpdaterViewModel(CheckForUpdatesViewModel* viewModel) { updaterViewModel_ = viewModel; }
    // The application's own view model, used when the settings open before the menu-bar window.
    void setUpdaterViewModelProvider(std::function<CheckForUpdatesViewModel&()> provider) {
        updaterProvider_ = std::move(provider);
    }

    void showOnboarding();
    void openSettings();
    void openHistory();

    QWidget* settingsWindow() const { return settingsWindow_.get(); }
    QWidget* historyWindow() const { return historyWindow_.get(); }
    QWidget* onboardingWindow() const { return onboardingWindow_.get(); }

private:
    static void bringToFront(QWidget& window);

    std::unique_ptr<QWidget> settingsWindow_;
    std::unique_ptr<QWidget> historyWindow_;
    std::unique_ptr<QWidget> onboardingWindow_;
    std::unique_ptr<ErrorPresenter> settingsPresenter_;
    std::unique_ptr<ErrorPresenter> onboardingPresenter_;
    std::unique_ptr<AppState> onboardingState_;
    AppState* appState_ = nullptr;
    persistence::ModelContext* modelContext_ = nullptr;
    CheckForUpdatesViewModel* updaterViewModel_ = nullptr;
    std::function<CheckForUpdatesViewModel&()> updaterProvider_;
    std::uint64_t settingsObserver_ = 0;
    std::uint64_t historyObserver_ = 0;
};

}  // namespace murmly
