#include "Murmly/Views/StatusPill/StatusBarPanel.hpp"

#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/AudioCaptureService.hpp"
#include "Murmly/Views/StatusPill/StatusBarView.hpp"
#include "Platform/Input/FocusedWindow.hpp"
#include "Platform/Input/InputError.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace murmly {
namespace {

// The screen that holds a point of the X root window. X11 speaks in device pixels, while Qt scales
// each screen by its device pixel ratio (Xft.dpi, QT_SCALE_FACTOR, QT_SCREEN_SCALE_FACTORS) and
// reports its geometry in device-independent pixels: a scaled screen keeps its top-left where the
// X server has it, and only its size shrinks by the ratio. screenAt() would look a device-pixel
// point up among the shrunk rectangles and miss, or land on the wrong screen.
QScreen* screenAtDevicePixel(QPoint point) {
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect logical = screen->geometry();
        const QRect native(logical.topLeft(), logical.size() * screen->devicePixelRatio());
        if (native.contains(point)) return screen;
    }
    return nullptr;
}

}  // namespace

StatusBarPanel::StatusBarPanel(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                          Qt::BypassWindowManagerHint | Qt::NoDropShadowWindowHint) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    resize(380, 80);
    dismissTimer_.setSingleShot(true);
    connect(&dismissTimer_, &QTimer::timeout, this, &StatusBarPanel::fadeOut);
    connect(&opacity_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { setWindowOpacity(value.toDouble()); });
}

StatusBarPanel::~StatusBarPanel() = default;

void StatusBarPanel::showNotice(const std::string& text, double delaySeconds) {
    removeHostingView();
    if (!notice_) {
        notice_ = new QLabel(this);
        notice_->setObjectName("pillNotice");
        notice_->setAlignment(Qt::AlignCenter);
        notice_->setStyleSheet("QLabel { background: rgba(30, 30, 30, 230); color: white; border-radius: 20px;"
                               " padding: 10px 20px; font-weight: 600; }");
    }
    if (!isVisible()) screen_ = usersScreen();
    notice_->setText(QString::fromStdString(text));
    notice_->adjustSize();
    notice_->move(0, 0);
    notice_->show();
    resize(notice_->size());
    placeAtTopCentre();
    if (!isVisible()) {
        opacity_.stop();
        fadingOut_ = false;
        setWindowOpacity(1.0);
        QWidget::show();
    }
    dismiss(delaySeconds);
}

QString StatusBarPanel::noticeText() const { return notice_ && !notice_->isHidden() ? notice_->text() : QString(); }

StatusBarView* StatusBarPanel::hostingView() const {
    return hostingView_.data();
}

double StatusBarPanel::dismissWait(double delaySeconds, std::optional<double> secondsSinceShow) {
    const double elapsed = secondsSinceShow.value_or(delaySeconds);
    const double remaining = std::max(0.0, minimumVisibleSeconds - elapsed);
    return std::max(delaySeconds, remaining);
}

bool StatusBarPanel::isFadingOut() const {
    return fadingOut_ && opacity_.state() == QAbstractAnimation::Running;
}

void StatusBarPanel::removeHostingView() {
    if (notice_) notice_->hide();
    if (hostingView_) {
        hostingView_->hide();
        hostingView_->deleteLater();
        hostingView_ = nullptr;
    }
}

void StatusBarPanel::show(AppState& appState, AudioCaptureService& audioCaptureService, bool showEnhanceStage,
                          std::function<void()> onStop) {
    ++generation_;
    opacity_.stop();
    fadingOut_ = false;
    removeHostingView();
    cancelPendingDismissal();
    showTime_ = std::chrono::steady_clock::now();
    screen_ = usersScreen();

    auto* view = new StatusBarView(appState.recordingState(), audioCaptureService.audioLevel(), showEnhanceStage,
                                   std::move(onStop), this);
    hostingView_ = view;
    // The view follows the state and the level for as long as it is shown. Once a notice took its
    // place (the view is deleted later), the panel keeps the notice's size.
    connect(&appState, &AppState::recordingStateChanged, view, [this, view, &appState] {
        view->setRecordingState(appState.recordingState());
        if (view != hostingView_) return;
        resize(view->size());
        placeAtTopCentre();
    });
    connect(view, &StatusBarView::resized, this, [this, view] {
        if (view != hostingView_) return;
        resize(view->size());
        placeAtTopCentre();
    });
    connect(&audioCaptureService, &AudioCaptureService::audioLevelChanged, view,
            [view, &audioCaptureService] { view->setAudioLevel(audioCaptureService.audioLevel()); });
    view->move(0, 0);
    view->show();
    resize(view->size());
    placeAtTopCentre();

    setWindowOpacity(0);
    QWidget::show();
    raise();
    animateOpacity(1.0, fadeInDuration, QEasingCurve::OutCubic);
}

QScreen* StatusBarPanel::usersScreen() {
    try {
        if (const auto focused = input::FocusedWindow::query(); focused && focused->width > 0) {
            const QPoint centre(focused->x + focused->width / 2, focused->y + focused->height / 2);
            if (QScreen* screen = screenAtDevicePixel(centre)) return screen;
        }
    } catch (const input::InputError&) {
        // No X display: the pointer still tells.
    }
    if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos())) return screen;
    return QGuiApplication::primaryScreen();
}

void StatusBarPanel::placeAtTopCentre() {
    const QScreen* screen = screen_ ? screen_.data() : QGuiApplication::primaryScreen();
    if (!screen) return;  // left where it was
    const QRect area = screen->availableGeometry();
    // The view keeps a margin for its shadow around the pill; the pill's own top edge is what
    // sits topMargin below the top of the available area. A notice has no such margin.
    const int shadow = hostingView_ ? StatusBarView::shadowMargin : 0;
    move(area.center().x() - width() / 2 + 1, area.top() + topMargin - shadow);
}

void StatusBarPanel::animateOpacity(double to, std::chrono::milliseconds duration, QEasingCurve curve) {
    opacity_.stop();
    opacity_.setStartValue(windowOpacity());
    opacity_.setEndValue(to);
    opacity_.setDuration(static_cast<int>(duration.count()));
    opacity_.setEasingCurve(curve);
    opacity_.start();
}

void StatusBarPanel::dismiss(double delaySeconds) {
    cancelPendingDismissal();
    std::optional<double> elapsed;
    if (showTime_) elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - *showTime_).count();
    const double wait = dismissWait(delaySeconds, elapsed);
    dismissTimer_.start(static_cast<int>(wait * 1000.0));
}

void StatusBarPanel::cancelPendingDismissal() {
    dismissTimer_.stop();
}

void StatusBarPanel::dismissNow() {
    cancelPendingDismissal();
    fadeOut();
}

void StatusBarPanel::fadeOut() {
    dismissTimer_.stop();
    const std::uint64_t showing = generation_;
    fadingOut_ = true;
    animateOpacity(0.0, fadeOutDuration, QEasingCurve::InCubic);
    disconnect(&opacity_, &QVariantAnimation::finished, this, nullptr);
    connect(&opacity_, &QVariantAnimation::finished, this, [this, showing] {
        disconnect(&opacity_, &QVariantAnimation::finished, this, nullptr);
        if (showing != generation_) return;  // a new dictation owns the panel now
        fadingOut_ = false;
        removeHostingView();
        hide();
        emit hidden();
    });
}

void StatusBarPanel::markFailed() {
    if (hostingView_) hostingView_->markFailed();
}

}  // namespace murmly
