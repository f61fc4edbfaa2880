#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QEvent;
class QIcon;
class QMenu;
class QSystemTrayIcon;

namespace murmly {

class AppDelegate;
class AppState;
class DictationOrchestrator;
class ErrorPresenter;
class MenuBarView;
class ModelReadiness;

// The way into the menu-bar window. Where the desktop has a tray, an icon that follows the
// recording state and opens the window beside itself, which goes away like a menu when the user
// clicks elsewhere (unless its alert is up), with a right-click menu (the model's state, Start or
// Stop Recording, History, Settings, Quit). Where no tray exists, the window is a small normal
// window instead: closing it only hides it (told once), dictation by shortcut goes on. A failure
// the user may not have seen (the window hidden, or not in front without a tray) is told by a
// tray balloon or a desktop notification. Lives on the GUI thread; set up when made.
class TrayShell : public QObject {
    Q_OBJECT

public:
    // Told once when the window of a desktop without a tray is closed: the shortcut dictates,
    // or, while no speech model can run, why not yet; and how to open the window again.
    static constexpr const char* stillRunningNotice = "Murmly is still running";
    static constexpr const char* dictateHint = "Dictate with your shortcut.";
    static constexpr const char* openAgainHint = "Start Murmly again from the application menu to open its window.";
    static QString stillRunningHint(const ModelReadiness& modelReadiness);

    TrayShell(MenuBarView& window, AppState& appState, ModelReadiness& modelReadiness, ErrorPresenter& errorPresenter,
              DictationOrchestrator& orchestrator, AppDelegate& appDelegate, QObject* parent = nullptr);
    ~TrayShell() override;

    bool hasTray() const { return tray_ != nullptr; }
    // The tray icon's right-click menu (made also where no tray shows it).
    QMenu* menu() const { return menu_.get(); }
    // Shows the window and brings it to the front with the focus, beside the tray icon when there
    // is one; a window already shown that the window manager does not activate is shown anew.
    void showWindow();

private:
    void buildMenu();
    QIcon trayIcon() const;
    void placeWindow();
    // Whether the window has the keyboard focus, as the window manager gives it.
    bool hasFocus() const;
    void tellUnseenFailure();
    bool eventFilter(QObject* watched, QEvent* event) override;

    MenuBarView& window_;
    AppState& appState_;
    ModelReadiness& modelReadiness_;
    ErrorPresenter& errorPresenter_;
    DictationOrchestrator& orchestrator_;
    AppDelegate& appDelegate_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* tray_ = nullptr;
    bool toldWhereItWent_ = false;
};

}  // namespace murmly
