#include "Murmly/Views/Onboarding/OnboardingView.hpp"

#include "Murmly/Core/Settings.hpp"
#include "Murmly/Pipeline/HotkeyService.hpp"
#include "Murmly/Views/Widgets/SystemStyle.hpp"
#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/Views/Onboarding/EnhanceStepView.hpp"
#include "Murmly/Views/Onboarding/MicTestStepView.hpp"
#include "Murmly/Views/Onboarding/ModelChoiceStepView.hpp"
#include "Murmly/Views/Widgets/Motion.hpp"
#include "Murmly/Views/Widgets/WarmOutlinePillButtonStyle.hpp"
#include "Murmly/Views/Widgets/WarmPillButtonStyle.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace murmly {
namespace {

class Capsules : public QWidget {
public:
    explicit Capsules(const OnboardingView* view, QWidget* parent) : QWidget(parent), view_(view) {
        setObjectName("progressCapsules");
        setFixedSize(28 + 10 * 2 + 8 * 2, 6);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        double x = 0;
        for (int i = 0; i < OnboardingView::totalSteps; ++i) {
            const double w = view_->shownCapsuleWidth(i);
            // Width and colour glide together: 10 is the resting width, 28 the current one.
            const double current = (w - 10) / 18;
            QColor rest = Color::warmBorder();
            rest.setAlphaF(0.5);
            const QColor accent = Color::warmAccent();
            const QColor color = QColor::fromRgbF(rest.redF() + (accent.redF() - rest.redF()) * current,
                                                  rest.greenF() + (accent.greenF() - rest.greenF()) * current,
                                                  rest.blueF() + (accent.blueF() - rest.blueF()) * current,
                                                  rest.alphaF() + (accent.alphaF() - rest.alphaF()) * current);
            painter.setBrush(color);
            painter.drawRoundedRect(QRectF(x, 0, w, 6), 3, 3);
            x += w + 8;
        }
    }

private:
    const OnboardingView* view_;
};

}  // namespace

OnboardingView::OnboardingView(ViewServices services, std::function<void()> onComplete, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), onComplete_(std::move(onComplete)) {
    setObjectName("onboardingView");
    setPalette(Color::warmPalette());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addSpacing(24);
    capsules_ = new Capsules(this, this);
    capsulePosition_ = new Motion(0, Motion::stateChange, QEasingCurve::InOutQuad, [this] { capsules_->update(); }, this);
    stepEntrance_ = new Motion(1, Motion::stepChange, QEasingCurve::InOutQuad, [this] { placeStep(); }, this);
    layout->addWidget(capsules_, 0, Qt::AlignHCenter);
    layout->addSpacing(16);
    stepArea_ = new QWidget(this);
    auto* stepLayout = new QVBoxLayout(stepArea_);
    stepLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(stepArea_, 1);
    // On the last step: where Murmly is found once the window closes, and the keys that dictate.
    whereItLives_ = new QLabel(this);
    whereItLives_->setObjectName("whereItLivesLabel");
    whereItLives_->setWordWrap(true);
    whereItLives_->setAlignment(Qt::AlignCenter);
    whereItLives_->setFont(SystemStyle::font(SystemStyle::TextStyle::subheadline));
    whereItLives_->setStyleSheet(QString("color: %1; background: transparent;").arg(Color::warmPrimaryText().name()));
    whereItLives_->setContentsMargins(48, 8, 48, 0);
    layout->addWidget(whereItLives_);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(32, 20, 32, 20);
    back_ = new QPushButton(tr("Back"), this);
    back_->setObjectName("backButton");
    WarmOutlinePillButtonStyle::apply(back_);
    continue_ = new QPushButton(tr("Continue"), this);
    continue_->setObjectName("continueButton");
    WarmPillButtonStyle::apply(continue_);
    getStarted_ = new QPushButton(tr("Get Started"), this);
    getStarted_->setObjectName("getStartedButton");
    WarmPillButtonStyle::apply(getStarted_);
    bar->addWidget(back_);
    bar->addStretch();
    bar->addWidget(continue_);
    bar->addWidget(getStarted_);
    layout->addLayout(bar);
    connect(back_, &QPushButton::clicked, this, &OnboardingView::goBack);
    connect(continue_, &QPushButton::clicked, this, &OnboardingView::goForward);
    connect(getStarted_, &QPushButton::clicked, this, &OnboardingView::completeOnboarding);
    showStep();
}

QString OnboardingView::whereMurmlyLives(const foundation::UserDefaults& defaults, bool hasTray, bool onlyInX11Windows) {
    const QString toggle =
        QString::fromStdString(HotkeyService::shortcutInSettings(defaults, HotkeyService::toggleRecordingName).toString());
    const QString hold =
        QString::fromStdString(HotkeyService::shortcutInSettings(defaults, HotkeyService::pushToTalkName).toString());
    const QString place = hasTray ? tr("Murmly lives in the tray: its waveform icon opens it.")
                                  : tr("Murmly keeps its window open; start Murmly from the application menu to "
                                       "bring it back.");
    const QString keys = tr("Press %1 to start and stop a dictation, or hold %2 while you speak.").arg(toggle, hold);
    if (onlyInX11Windows) return place + " " + keys + " " + tr(HotkeyService::onlyX11WindowsNoticeHere());
    return place + " " + keys;
}

bool OnboardingView::shortcutsOnlyInX11Windows() const {
    if (!services_.shortcutsOnlyInX11Windows) return false;
    return services_.shortcutsOnlyInX11Windows(HotkeyService::toggleRecordingName) ||
           services_.shortcutsOnlyInX11Windows(HotkeyService::pushToTalkName);
}

bool OnboardingView::canAdvance() const {
    if (currentStep_ == 0) return modelStepReady_;
    if (currentStep_ == 1) return enhanceStepReady_;
    return true;
}

int OnboardingView::capsuleWidth(int index) const { return index == currentStep_ ? 28 : 10; }

double OnboardingView::shownCapsuleWidth(int index) const {
    return 10 + 18 * std::max(0.0, 1 - std::abs(capsulePosition_->value() - index));
}

double OnboardingView::stepEntrance() const { return stepEntrance_->value(); }

QWidget* OnboardingView::leavingStep() const { return leaving_; }

void OnboardingView::placeStep() {
    const double entrance = stepEntrance_->value();
    if (leaving_) {
        // The step just left: towards the leading edge, fading out, gone once the next is in.
        if (entrance >= 1) {
            delete leaving_;
            leaving_ = nullptr;
        } else {
            leaving_->move(leavingOrigin_ - QPoint(int(entrance * 60), 0));
            static_cast<QGraphicsOpacityEffect*>(leaving_->graphicsEffect())->setOpacity(1 - entrance);
        }
    }
    if (!step_) return;
    // In from the trailing edge, fading in; at rest no effect is left on the step.
    stepArea_->layout()->setContentsMargins(int((1 - entrance) * 60), 0, 0, 0);
    if (entrance >= 1) {
        step_->setGraphicsEffect(nullptr);
        return;
    }
    auto* fade = qobject_cast<QGraphicsOpacityEffect*>(step_->graphicsEffect());
    if (!fade) {
        fade = new QGraphicsOpacityEffect(step_);
        step_->setGraphicsEffect(fade);
    }
    fade->setOpacity(entrance);
}

void OnboardingView::goBack() {
    if (currentStep_ == 0) return;
    --currentStep_;
    showStep();
}

void OnboardingView::goForward() {
    if (!canAdvance() || currentStep_ >= totalSteps - 1) return;
    ++currentStep_;
    showStep();
}

void OnboardingView::completeOnboarding() {
    Settings::write(*services_.defaults, Settings::isOnboardingComplete, true);
    if (onComplete_) onComplete_();
}

void OnboardingView::showStep() {
    const bool changing = step_ != nullptr;  // the first step is simply there
    if (step_) {
        delete leaving_;
        leaving_ = nullptr;
        if (step_->isVisible() && !Motion::isInstant()) {
            // A picture of the step stands in for it on its way out; the step itself goes now.
            leaving_ = new QLabel(stepArea_);
            leaving_->setObjectName("leavingStep");
            leaving_->setAttribute(Qt::WA_TransparentForMouseEvents);
            leaving_->setPixmap(step_->grab());
            leaving_->setGeometry(step_->geometry());
            leaving_->setGraphicsEffect(new QGraphicsOpacityEffect(leaving_));
            leavingOrigin_ = step_->pos();
            leaving_->show();
        }
        stepArea_->layout()->removeWidget(step_);
        delete step_;  // leaving a step ends what it started (a running microphone test)
        step_ = nullptr;
    }
    QPointer<OnboardingView> self(this);
    switch (currentStep_) {
    case 0:
        step_ = new ModelChoiceStepView(*services_.modelManager, *services_.registry, [self](bool ready) {
            if (!self) return;
            self->modelStepReady_ = ready;
            self->refresh();
        });
        break;
    case 1:
        step_ = new EnhanceStepView(*services_.defaults, *services_.localModelManager, services_.keyChecker, services_.apiKeys,
                                    [self](bool ready) {
                                        if (!self) return;
                                        self->enhanceStepReady_ = ready;
                                        self->refresh();
                                    });
        break;
    default: step_ = new MicTestStepView(services_.micTestBackend(), *services_.clock); break;
    }
    step_->setParent(stepArea_);
    stepArea_->layout()->addWidget(step_);
    capsulePosition_->animateTo(currentStep_);
    stepEntrance_->setValue(changing ? 0 : 1);
    stepEntrance_->animateTo(1);
    refresh();
}

void OnboardingView::refresh() {
    back_->setVisible(currentStep_ >= 1);
    const bool last = currentStep_ == totalSteps - 1;
    continue_->setVisible(!last);
    getStarted_->setVisible(last);
    whereItLives_->setVisible(last);
    // Read when the step shows: in a Wayland session the shortcuts are settled after the start.
    if (last) {
        whereItLives_->setText(whereMurmlyLives(*services_.defaults, QSystemTrayIcon::isSystemTrayAvailable(),
                                                shortcutsOnlyInX11Windows()));
    }
    // The pill style dims a disabled button itself; dimmed once, its label stays legible.
    continue_->setEnabled(canAdvance());
    capsules_->update();
}

bool OnboardingView::eventFilter(QObject* watched, QEvent* event) {
    // The window's layout has just taken in a changed step: once it has settled, fit the window.
    if (watched == window() && watched != this && event->type() == QEvent::LayoutRequest && !fitPending_) {
        fitPending_ = true;
        QTimer::singleShot(0, this, [this] {
            fitPending_ = false;
            fitWindow();
        });
    }
    return QWidget::eventFilter(watched, event);
}

void OnboardingView::fitWindow() {
    QWidget* host = window();
    if (host == this) return;
    // Wrapped text (a failure's details) needs more height the narrower it is: ask the layout
    // for the height at the window's width, not only for its minimum.
    const int width = std::max(windowSize.width(), host->minimumSizeHint().width());
    const int needed = host->hasHeightForWidth() ? host->heightForWidth(width) : host->minimumSizeHint().height();
    const QSize target(width, std::max({windowSize.height(), needed, host->minimumSizeHint().height()}));
    if (host->size() != target) host->resize(target);
}

void OnboardingView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Color::warmBackground());
}

QWidget* makeOnboardingWindow(const ViewServices& services, AppState&, ErrorPresenter&) {
    auto* window = new QWidget;
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    QPointer<QWidget> guard(window);
    auto* view = new OnboardingView(services, [guard] {
        // The tray takes over: nothing stays in the task bar once the window is closed.
        if (guard) guard->close();
    });
    layout->addWidget(view);
    window->resize(OnboardingView::windowSize);
    window->installEventFilter(view);
    return window;
}

}  // namespace murmly
