#include "Murmly/App/AppDelegate.hpp"

#include "Murmly/Core/Settings.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/Pipeline/HistoryService.hpp"
#include "Murmly/ViewModels/CheckForUpdatesViewModel.hpp"
#include "Murmly/Views/History/HistoryView.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace murmly {
namespace {

QWidget* placeholderSettings(const ViewServices& services, CheckForUpdatesViewModel&, ErrorPresenter&) {
    auto* window = new QWidget;
    auto* column = new QVBoxLayout(window);
    column->addWidget(new QLabel("Settings are kept in " + QString::fromStdString(services.defaults->path().string())));
    return window;
}

QWidget* placeholderOnboarding(const ViewServices& services, AppState&, ErrorPresenter&) {
    auto* window = new QWidget;
    auto* column = new QVBoxLayout(window);
    column->addStretch(1);
    auto* title = new QLabel("Welcome to Murmly");
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    auto* start = new QPushButton("Get Started");
    start->setObjectName("getStartedButton");
    foundation::UserDefaults* defaults = services.defaults;
    QObject::connect(start, &QPushButton::clicked, window, [window, defaults] {
        Settings::write(*defaults, Settings::isOnboardingComplete, true);
        window->close();
    });
    column->addWidget(start, 0, Qt::AlignCenter);
    column->addStretch(1);
    return window;
}

void centre(QWidget& window) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window.move(area.center() - QPoint(window.width() / 2, window.height() / 2));
    }
}

}  // namespace

AppDelegate::AppDelegate(ViewServices services, WindowMakers makers, CheckForUpdatesViewModel& updaterViewModel,
                         QObject* parent)
    : QObject(parent), services_(std::move(services)), makers_(std::move(makers)), updaterViewModel_(updaterViewModel) {
    if (!makers_.settings) makers_.settings = placeholderSettings;
    if (!makers_.onboarding) makers_.onboarding = placeholderOnboarding;
}

AppDelegate::~AppDelegate() = default;

bool AppDelegate::applicationDidFinishLaunching() {
    if (Settings::read(*services_.defaults, Settings::isOnboardingComplete)) return false;
    QTimer::singleShot(onboardingDelayMs, this, &AppDelegate::showOnboarding);
    return true;
}

void AppDelegate::bringToFront(QWidget& window) {
    window.show();
    window.raise();
    window.activateWindow();
}

void AppDelegate::showOnboarding() {
    if (onboardingWindow_ && onboardingWindow_->isVisible()) {
        bringToFront(*onboardingWindow_);
        return;
    }
    onboardingWindow_.reset();
    onboardingState_ = std::make_unique<AppState>();
    onboardingPresenter_ = std::make_unique<ErrorPresenter>();
    onboardingWindow_.reset(makers_.onboarding(services_, *onboardingState_, *onboardingPresenter_));
    onboardingWindow_->setObjectName("onboardingWindow");
    onboardingWindow_->setWindowTitle("Murmly");
    centre(*onboardingWindow_);
    bringToFront(*onboardingWindow_);
}

void AppDelegate::openSettings() {
    if (settingsWindow_ && settingsWindow_->isVisible()) {
        bringToFront(*settingsWindow_);
        return;
    }
    settingsWindow_.reset();
    settingsPresenter_ = std::make_unique<ErrorPresenter>();
    settingsWindow_.reset(makers_.settings(services_, updaterViewModel_, *settingsPresenter_));
    settingsWindow_->setObjectName("settingsWindow");
    settingsWindow_->setWindowTitle("Murmly Settings");
    settingsWindow_->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    settingsWindow_->setFixedSize(600, 420);
    centre(*settingsWindow_);
    bringToFront(*settingsWindow_);
}

void AppDelegate::openHistory() {
    if (!appState_ || !history_ || !history_->modelContext()) return;
    if (historyWindow_ && historyWindow_->isVisible()) {
        bringToFront(*historyWindow_);
        return;
    }
    historyWindow_.reset();
    auto* view = new HistoryView(*history_);
    view->setWindowTitle("History");
    view->setObjectName("historyWindow");
    historyWindow_.reset(view);
    historyWindow_->resize(700, 500);
    centre(*historyWindow_);
    bringToFront(*historyWindow_);
}

}  // namespace murmly
