#include "Murmly/App/TrayShell.hpp"

#include "Murmly/App/AppDelegate.hpp"
#include "Murmly/App/DesktopNotifier.hpp"
#include "Murmly/App/TrayIcon.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Core/RecordingState.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/DictationOrchestrator.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/ViewModels/ErrorMessage.hpp"
#include "Murmly/ViewModels/ModelReadiness.hpp"
#include "Murmly/Views/MenuBar/MenuBarView.hpp"
#include "Platform/Input/WindowActivation.hpp"
#include "Platform/Portal/DesktopPortal.hpp"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <chrono>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace murmly {
namespace {

// How long a window manager has to activate the shown window on request.
constexpr std::chrono::milliseconds activationWait{500};

// A popup of the tray is no task of its own: panels and pagers leave out a window in these
// states. Set before each showing (a window manager drops the states of a hidden window), and
// kept by Qt, which adds its own to what it finds.
void leaveOutOfTaskLists(QWidget& window) {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 ? x11->display() : nullptr;
    if (!display) return;
    const auto id = static_cast<::Window>(window.winId());
    const Atom states[] = {XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False),
                           XInternAtom(display, "_NET_WM_STATE_SKIP_PAGER", False)};
    XChangeProperty(display, id, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(states), 2);
    XFlush(display);
}

}  // namespace


TrayShell::TrayShell(MenuBarView& window, AppState& appState, ModelReadiness& modelReadiness,
                     ErrorPresenter& errorPresenter, DictationOrchestrator& orchestrator, AppDelegate& appDelegate,
                     QObject* parent)
    : QObject(parent),
      window_(window),
      appState_(appState),
      modelReadiness_(modelReadiness),
      errorPresenter_(errorPresenter),
      orchestrator_(orchestrator),
      appDelegate_(appDelegate) {
    buildMenu();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        window_.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
        window_.installEventFilter(this);
        tray_ = new QSystemTrayIcon(trayIcon(), this);
        tray_->setToolTip("Murmly");
        tray_->setContextMenu(menu_.get());
        connect(&appState_, &AppState::recordingStateChanged, tray_, [this] { tray_->setIcon(trayIcon()); });
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
            if (window_.isVisible()) {
                window_.hide();
            } else {
                showWindow();
            }
        });
        tray_->show();
        // The panel's colour shows only once the icon sits in it: look again while it settles.
        for (int delay : {300, 1000, 3000}) {
            QTimer::singleShot(delay, tray_, [this] { tray_->setIcon(trayIcon()); });
        }
    } else {
        // Without a tray the window is the way in, a normal window: it stays when another window
        // takes the focus; closing it only hides it, dictation by shortcut goes on, and starting
        // Murmly again (one copy runs) shows it. Quit is in the window.
        window_.setWindowTitle("Murmly");
        window_.installEventFilter(this);
    }
    // An error while the window is closed, or behind the window the user works in, would
    // otherwise wait unseen.
    connect(&errorPresenter_, &ErrorPresenter::currentErrorChanged, this, &TrayShell::tellUnseenFailure);
}

TrayShell::~TrayShell() = default;

void TrayShell::tellUnseenFailure() {
    const auto& error = errorPresenter_.currentError();
    // A failed paste has a notice of its own (the text waits on the clipboard).
    if (!error || error->isPasteFailure()) return;
    // The same plain sentence the window's alert leads with; the detail waits there.
    const QString summary = ErrorMessage::from(*error).summary;
    if (tray_) {
        if (!window_.isVisible()) tray_->showMessage("Murmly", summary, QSystemTrayIcon::Warning);
        return;
    }
    if (!window_.isVisible() || !window_.isActiveWindow()) DesktopNotifier().notify("Murmly", summary);
}

void TrayShell::buildMenu() {
    menu_ = std::make_unique<QMenu>();
    menu_->setObjectName("trayMenu");
    // While no model can run, the menu says why above a disabled "Start Recording".
    auto* modelState = menu_->addAction(QString());
    modelState->setObjectName("trayModelState");
    modelState->setEnabled(false);
    auto* record = menu_->addAction("Start Recording");
    record->setObjectName("trayRecordAction");
    connect(record, &QAction::triggered, &orchestrator_, &DictationOrchestrator::toggleRecording);
    const auto follow = [this, record, modelState] {
        const RecordingState state = appState_.recordingState();
        const bool modelReady = modelReadiness_.isReady();
        record->setText(state == RecordingState::recording ? "Stop Recording" : "Start Recording");
        record->setEnabled(state == RecordingState::recording || (state == RecordingState::idle && modelReady));
        modelState->setVisible(!modelReady);
        modelState->setText(modelReady ? QString()
                            : modelReadiness_.state() == ModelReadiness::State::downloading
                                ? tr("Speech model downloading (%1 %)").arg(modelReadiness_.percent())
                                : modelReadiness_.headerText());
    };
    connect(&appState_, &AppState::recordingStateChanged, record, follow);
    connect(&modelReadiness_, &ModelReadiness::changed, record, follow);
    follow();
    menu_->addSeparator();
    connect(menu_->addAction("History\u2026"), &QAction::triggered, &appDelegate_, &AppDelegate::openHistory);
    connect(menu_->addAction("Settings\u2026"), &QAction::triggered, &appDelegate_, &AppDelegate::openSettings);
    menu_->addSeparator();
    connect(menu_->addAction("Quit Murmly"), &QAction::triggered, qApp, &QApplication::quit);
}

QIcon TrayShell::trayIcon() const {
    if (appState_.recordingState() == RecordingState::recording) return TrayIcon::recording();
    // A status-notifier panel draws the symbolic name in its own colour; the picture is its
    // fallback, drawn as it is where the panel knows no icon by that name, on a colour we cannot
    // read: ringed by the contrasting colour, it shows on any. An XEmbed tray shows the picture
    // itself, so it takes the panel's contrast.
    QColor color = QApplication::palette().color(QPalette::WindowText);
    if (tray_ && !TrayIcon::panelDrawsSymbolicIcons()) {
        if (auto background = TrayIcon::panelBackground(TrayIcon::grabScreen(tray_->geometry()))) {
            color = TrayIcon::glyphColorFor(*background);
        }
        return TrayIcon::idle(color);
    }
    return TrayIcon::idle(color, TrayIcon::glyphColorFor(color));
}

void TrayShell::showWindow() {
    const bool wasShown = window_.isVisible();
    window_.adjustSize();
    if (tray_) placeWindow();
    if (tray_ && !wasShown) leaveOutOfTaskLists(window_);
    window_.show();
    window_.raise();
    window_.activateWindow();
    if (!wasShown || hasFocus()) return;
    // A window already shown is only asked to be activated, which a window manager may refuse:
    // Sway marks it urgent where it lies (another workspace or output) and leaves one in its
    // scratchpad where it is. Shown anew, it is mapped as a new window is, on the workspace the
    // user is on, with the focus. Where the request was honoured (as on X11 desktops), the window
    // is active by then and left as it is.
    QTimer::singleShot(activationWait, &window_, [this] {
        if (!window_.isVisible() || hasFocus()) return;
        window_.hide();
        if (tray_) leaveOutOfTaskLists(window_);
        window_.show();
        window_.raise();
        window_.activateWindow();
    });
}

bool TrayShell::hasFocus() const {
    if (!portal::DesktopPortal::isWaylandSession()) return window_.isActiveWindow();
    // Under XWayland Qt may count the window active after its own activation request moved the X
    // focus, while the compositor gives the keyboard to another window; the compositor publishes
    // the window it focuses.
    // Without XWayland (Qt on Wayland itself, by the user's choice) Qt's own answer is all there is.
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 ? x11->display() : nullptr;
    if (!display) return window_.isActiveWindow();
    return input::WindowActivation::active(display) == static_cast<unsigned long>(window_.winId());
}

void TrayShell::placeWindow() {
    const QRect icon = tray_->geometry();
    QScreen* screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : QGuiApplication::primaryScreen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QSize size = window_.sizeHint();
    QPoint at = icon.isValid() ? QPoint(icon.center().x() - size.width() / 2,
                                        icon.center().y() < area.center().y() ? icon.bottom() + 4 : icon.top() - size.height() - 4)
                               : QPoint(area.right() - size.width() - 8, area.top() + 8);
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - size.width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - size.height())));
    window_.move(at);
}

QString TrayShell::stillRunningHint(const ModelReadiness& modelReadiness) {
    const QString now = modelReadiness.isReady() ? tr(dictateHint) : modelReadiness.sentence();
    return now + " " + tr(openAgainHint);
}

bool TrayShell::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &window_ && event->type() == QEvent::Close && !tray_) {
        // Only the user's close (the window manager's, spontaneous) hides the window while Murmly
        // runs on; quitting closes every window too, and then nothing is still running.
        if (!toldWhereItWent_ && event->spontaneous()) {
            toldWhereItWent_ = true;
            DesktopNotifier().notify(stillRunningNotice, stillRunningHint(modelReadiness_));
        }
        return QObject::eventFilter(watched, event);  // the close goes on: the window hides
    }
    // Like a menu, the tray window goes away when the user clicks elsewhere, unless its alert is up.
    // Without a tray it is a normal window and stays.
    if (tray_ && watched == &window_ && event->type() == QEvent::WindowDeactivate && !window_.errorAlert()) {
        QTimer::singleShot(0, this, [this] {
            if (!window_.isActiveWindow() && !QApplication::activeModalWidget()) window_.hide();
        });
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace murmly
