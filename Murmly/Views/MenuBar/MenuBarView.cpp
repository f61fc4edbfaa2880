#include "Murmly/Views/MenuBar/MenuBarView.hpp"

#include "Murmly/Core/Settings.hpp"
#include "Murmly/ViewModels/CheckForUpdatesViewModel.hpp"
#include "Murmly/Core/LLMProviderType.hpp"
#include "Murmly/Enhancement/APIKeyProvider.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/AudioCaptureService.hpp"
#include "Murmly/Pipeline/DictationOrchestrator.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/ViewModels/DefaultsWatcher.hpp"
#include "Murmly/ViewModels/ErrorMessage.hpp"
#include "Murmly/Pipeline/HotkeyService.hpp"
#include "Murmly/Enhancement/KeyVerification.hpp"
#include "Murmly/ViewModels/ModelReadiness.hpp"
#include "Murmly/Views/Widgets/ActivityIndicator.hpp"
#include "Murmly/Views/Widgets/AudioLevelBar.hpp"
#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/Views/History/HistoryRowDelegate.hpp"
#include "Murmly/Views/Widgets/SymbolIcon.hpp"
#include "Murmly/Views/Widgets/SystemStyle.hpp"
#include "Murmly/Views/Widgets/PlainToolTip.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QTimer>
#include <QWindow>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace murmly {
namespace {

using TextStyle = SystemStyle::TextStyle;
constexpr int lastTranscriptionLines = 5;

QLabel* text(const QString& content, TextStyle style, const QColor& color, QFont::Weight weight = QFont::Normal) {
    auto* label = new QLabel(content);
    label->setTextFormat(Qt::PlainText);
    label->setFont(SystemStyle::font(style, weight));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QString rgba(const QColor& color) {
    return QString("rgba(%1, %2, %3, %4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(color.alphaF());
}

QToolButton* iconButton(const QString& symbol, const QString& name, const QPalette& palette) {
    auto* button = new QToolButton;
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setIcon(SymbolIcon::icon(symbol, SystemStyle::secondary(palette)));
    button->setIconSize(QSize(16, 16));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QString providerSymbol(LLMProviderType type) {
    switch (type) {
    case LLMProviderType::local: return "desktopcomputer";
    case LLMProviderType::claude: return "brain.head.profile";
    case LLMProviderType::openai: return "globe";
    case LLMProviderType::none: return "text.quote";
    }
    return "text.quote";
}

QPixmap dot(const QColor& color, qreal ratio) {
    QPixmap pixmap(qCeil(8 * ratio), qCeil(8 * ratio));
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, pixmap.width(), pixmap.height()));
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

}  // namespace

MenuBarView::MenuBarView(DictationOrchestrator& orchestrator, CheckForUpdatesViewModel& updaterViewModel,
                         AppState& appState, ErrorPresenter& errorPresenter, foundation::UserDefaults& defaults,
                         QWidget* parent)
    : QWidget(parent), orchestrator_(orchestrator), updaterViewModel_(updaterViewModel), appState_(appState),
      errorPresenter_(errorPresenter), defaults_(defaults) {
    setObjectName("menuBarView");
    setFixedWidth(width);
    buildLayout();

    connect(&appState_, &AppState::recordingStateChanged, this, &MenuBarView::refresh);
    connect(&appState_, &AppState::lastTranscriptionChanged, this, &MenuBarView::refresh);
    connect(&orchestrator_.audioCaptureService(), &AudioCaptureService::audioLevelChanged, this,
            [this] { levelBar_->setLevel(orchestrator_.audioCaptureService().audioLevel()); });
    connect(&errorPresenter_, &ErrorPresenter::showingErrorChanged, this, &MenuBarView::refreshErrorAlert);
    connect(&errorPresenter_, &ErrorPresenter::currentErrorChanged, this, &MenuBarView::refreshErrorAlert);
    connect(&updaterViewModel_, &CheckForUpdatesViewModel::canCheckForUpdatesChanged, this,
            &MenuBarView::refreshUpdateButton);
    // The hint names the shortcut in force, also when the Hotkeys tab changes it meanwhile, and a
    // shortcut the user has fixed there is no longer reported as not active.
    auto* shortcuts = new DefaultsWatcher(defaults_,
                                          {Settings::shortcut(HotkeyService::toggleRecordingName),
                                           Settings::shortcut(HotkeyService::pushToTalkName),
                                           std::string(Settings::toggleModeEnabled.key()),
                                           std::string(Settings::pushToTalkEnabled.key())},
                                          this);
    connect(shortcuts, &DefaultsWatcher::changed, this, [this] {
        hintLabel_->setText(hintText(defaults_, activeShortcut()));
        refreshInactiveShortcuts();
    });
    // The AI row likewise follows Settings and the onboarding at once: without a tray this window
    // stays open, and is not shown again to read them afresh.
    std::vector<std::string> aiKeys{std::string(Settings::llmEnabled.key()), std::string(Settings::llmProvider.key())};
    for (const APIKeyProvider account : {APIKeyProvider::claude, APIKeyProvider::openai}) {
        for (auto& key : KeyVerification::settingKeys(account)) aiKeys.push_back(std::move(key));
    }
    connect(new DefaultsWatcher(defaults_, aiKeys, this), &DefaultsWatcher::changed, this, &MenuBarView::refreshAIRow);
    refresh();
    refreshErrorAlert();
}

void MenuBarView::buildLayout() {
    const QPalette palette = this->palette();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    column->setSizeConstraint(QLayout::SetFixedSize);

    // Header.
    auto* header = new QHBoxLayout;
    header->addWidget(SymbolIcon::label("waveform", 16, SystemStyle::accentMark(palette), this));
    auto* name = text("Murmly", TextStyle::headline, SystemStyle::primary(palette));
    header->addWidget(name);
    header->addStretch(1);
    statusLabel_ = text({}, TextStyle::caption, SystemStyle::secondary(palette));
    statusLabel_->setObjectName("statusLabel");
    header->addWidget(statusLabel_);
    column->addLayout(header);
    column->addWidget(divider());

    // Record button.
    recordButton_ = new QPushButton;
    recordButton_->setObjectName("recordButton");
    recordButton_->setCursor(Qt::PointingHandCursor);
    recordButton_->setIconSize(QSize(14, 14));
    recordButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    recordButton_->setFixedWidth(width - 32);
    connect(recordButton_, &QPushButton::clicked, this, [this] { orchestrator_.toggleRecording(); });
    // The desktop's answer on the shortcuts may come after the window is drawn.
    orchestrator_.hotkeyService().onNoticesChanged = [view = QPointer<MenuBarView>(this)] {
        if (view) view->refreshInactiveShortcuts();
    };
    column->addWidget(recordButton_);

    // Middle area: one of four variants, at least 60 high.
    auto* middle = new QWidget;
    middle->setObjectName("middleArea");
    middle->setMinimumHeight(60);
    middle->setFixedWidth(width - 32);
    auto* middleColumn = new QVBoxLayout(middle);
    middleColumn->setContentsMargins(0, 0, 0, 0);
    middleColumn->addStretch(1);

    recordingArea_ = new QWidget;
    recordingArea_->setObjectName("recordingArea");
    auto* recordingRow = new QHBoxLayout(recordingArea_);
    recordingRow->setContentsMargins(0, 4, 0, 4);
    recordingRow->setSpacing(8);
    auto* recordingDot = new QLabel;
    // The universal sign of a running recording; the words are in the header already.
    recordingDot->setPixmap(dot(QColor("#e0362c"), devicePixelRatioF()));
    recordingRow->addWidget(recordingDot);
    levelBar_ = new AudioLevelBar(0);
    recordingRow->addWidget(levelBar_, 1);
    middleColumn->addWidget(recordingArea_);

    processingArea_ = new QWidget;
    processingArea_->setObjectName("processingArea");
    auto* processingRow = new QHBoxLayout(processingArea_);
    processingRow->setContentsMargins(0, 4, 0, 4);
    processingRow->setSpacing(8);
    processingRow->addStretch(1);
    processingRow->addWidget(new ActivityIndicator(14));
    processingLabel_ = text({}, TextStyle::caption, SystemStyle::secondary(palette));
    processingLabel_->setObjectName("processingLabel");
    processingRow->addWidget(processingLabel_);
    processingRow->addStretch(1);
    middleColumn->addWidget(processingArea_);

    lastArea_ = new QWidget;
    lastArea_->setObjectName("lastTranscriptionArea");
    auto* lastColumn = new QVBoxLayout(lastArea_);
    lastColumn->setContentsMargins(0, 0, 0, 0);
    lastColumn->setSpacing(4);
    lastColumn->addWidget(text("Last Transcription", TextStyle::caption, SystemStyle::secondary(palette)));
    lastLabel_ = text({}, TextStyle::body, SystemStyle::primary(palette));
    lastLabel_->setObjectName("lastTranscriptionLabel");
    lastLabel_->setWordWrap(true);
    lastLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    lastLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lastLabel_->setStyleSheet(QString("QLabel { background: %1; border-radius: 6px; padding: 8px; }")
                                  .arg(rgba(SystemStyle::quaternaryFill(palette))));
    lastColumn->addWidget(lastLabel_);
    middleColumn->addWidget(lastArea_);

    hintArea_ = new QWidget;
    hintArea_->setObjectName("hintArea");
    auto* hintColumn = new QVBoxLayout(hintArea_);
    hintColumn->setContentsMargins(0, 16, 0, 16);
    hintColumn->setSpacing(8);
    hintColumn->addWidget(SymbolIcon::label("waveform", 30, SystemStyle::tertiary(palette), hintArea_), 0,
                          Qt::AlignHCenter);
    hintLabel_ = text(hintText(defaults_, activeShortcut()), TextStyle::caption, SystemStyle::secondary(palette));
    hintLabel_->setObjectName("hintLabel");
    hintLabel_->setAlignment(Qt::AlignCenter);
    hintColumn->addWidget(hintLabel_);
    middleColumn->addWidget(hintArea_);
    inactiveShortcutsLabel_ = text({}, TextStyle::caption, SystemStyle::failure(palette));
    inactiveShortcutsLabel_->setObjectName("inactiveShortcutsLabel");
    inactiveShortcutsLabel_->setWordWrap(true);
    inactiveShortcutsLabel_->hide();
    middleColumn->addWidget(inactiveShortcutsLabel_);

    // The speech model while it is not ready: a first start fetches it, and a dictation before
    // it has arrived cannot run.
    modelRow_ = new QWidget;
    modelRow_->setObjectName("modelRow");
    auto* modelColumn = new QVBoxLayout(modelRow_);
    modelColumn->setContentsMargins(0, 4, 0, 4);
    modelColumn->setSpacing(4);
    modelText_ = text({}, TextStyle::caption, SystemStyle::secondary(palette));
    modelText_->setObjectName("modelText");
    modelText_->setWordWrap(true);
    modelColumn->addWidget(modelText_);
    modelProgress_ = new QProgressBar;
    modelProgress_->setObjectName("modelProgress");
    modelProgress_->setRange(0, 1000);
    modelProgress_->setTextVisible(false);
    modelProgress_->setFixedHeight(6);
    modelColumn->addWidget(modelProgress_);
    modelButton_ = new QPushButton;
    modelButton_->setObjectName("modelButton");
    modelButton_->setFont(SystemStyle::font(TextStyle::caption));
    modelButton_->setFocusPolicy(Qt::NoFocus);
    modelColumn->addWidget(modelButton_, 0, Qt::AlignLeft);
    modelRow_->hide();
    middleColumn->addWidget(modelRow_);
    middleColumn->addStretch(1);
    column->addWidget(middle);

    // AI row.
    aiRow_ = new QWidget;
    aiRow_->setObjectName("aiRow");
    aiRow_->setFixedWidth(width - 32);
    auto* aiLayout = new QHBoxLayout(aiRow_);
    aiLayout->setContentsMargins(0, 0, 0, 0);
    aiLayout->setSpacing(6);
    aiSymbol_ = new QLabel;
    aiSymbol_->setObjectName("aiSymbol");
    aiLayout->addWidget(aiSymbol_);
    aiName_ = text({}, TextStyle::caption, SystemStyle::secondary(palette));
    aiName_->setObjectName("aiProviderName");
    aiLayout->addWidget(aiName_);
    aiLayout->addStretch(1);
    aiState_ = text("AI On", TextStyle::caption2, Color::readableOn(SystemStyle::accent(palette), palette.color(QPalette::Window)),
                    QFont::Medium);
    aiState_->setObjectName("aiState");
    aiLayout->addWidget(aiState_);
    column->addWidget(aiRow_);
    column->addWidget(divider());

    // Bottom row.
    auto* bottom = new QHBoxLayout;
    auto* history = new QPushButton("History...");
    history->setObjectName("historyButton");
    history->setFlat(true);
    history->setFont(SystemStyle::font(TextStyle::caption));
    history->setCursor(Qt::PointingHandCursor);
    connect(history, &QPushButton::clicked, this, &MenuBarView::openHistoryRequested);
    bottom->addWidget(history);
    bottom->addStretch(1);
    auto* settings = iconButton("gear", "settingsButton", palette);
    settings->setToolTip("Settings");
    connect(settings, &QToolButton::clicked, this, &MenuBarView::openSettingsRequested);
    bottom->addWidget(settings);
    updateButton_ = iconButton("arrow.triangle.2.circlepath", "updateButton", palette);
    updateButton_->setToolTip("Check for Updates");
    connect(updateButton_, &QToolButton::clicked, this, [this] { updaterViewModel_.checkForUpdates(); });
    bottom->addWidget(updateButton_);
    auto* quit = iconButton("power", "quitButton", palette);
    quit->setToolTip("Quit Murmly");
    connect(quit, &QToolButton::clicked, this, [] { QApplication::quit(); });
    bottom->addWidget(quit);
    column->addLayout(bottom);
}

std::function<bool(const std::string&)> MenuBarView::activeShortcut() const {
    const HotkeyService* hotkeys = &orchestrator_.hotkeyService();
    return [hotkeys](const std::string& name) { return hotkeys->isActive(name); };
}

std::optional<LLMProviderType> MenuBarView::aiRowProvider(const foundation::UserDefaults& defaults) {
    if (!Settings::read(defaults, Settings::llmEnabled)) return std::nullopt;
    auto provider = llmProviderTypeFromRawValue(Settings::read(defaults, Settings::llmProvider));
    if (!provider || *provider == LLMProviderType::none) return std::nullopt;
    return provider;
}

QString MenuBarView::hintText(const foundation::UserDefaults& defaults,
                              const std::function<bool(const std::string& name)>& isActive) {
    const auto active = [&isActive](const std::string& name) { return !isActive || isActive(name); };
    const auto shortcutText = [&defaults](const std::string& name) {
        return QString::fromStdString(HotkeyService::shortcutInSettings(defaults, name).toString());
    };
    if (Settings::read(defaults, Settings::toggleModeEnabled) && active(HotkeyService::toggleRecordingName)) {
        return tr("Press %1 or click above to start").arg(shortcutText(HotkeyService::toggleRecordingName));
    }
    if (Settings::read(defaults, Settings::pushToTalkEnabled) && active(HotkeyService::pushToTalkName)) {
        return tr("Hold %1 or click above to start").arg(shortcutText(HotkeyService::pushToTalkName));
    }
    return tr("Click above to start");
}

void MenuBarView::setModelReadiness(ModelReadiness& readiness) {
    readiness_ = &readiness;
    connect(readiness_, &ModelReadiness::changed, this, [this] {
        refreshModelRow();
        refreshStatus();
    });
    connect(modelButton_, &QPushButton::clicked, this, [this] {
        if (readiness_->state() == ModelReadiness::State::missing) {
            readiness_->downloadIfMissing();
        } else {
            readiness_->retry();
        }
    });
    refreshModelRow();
    refreshStatus();
}

void MenuBarView::refreshModelRow() {
    // "Click above to start" would contradict a record button that is disabled until a model can run.
    hintLabel_->setVisible(!readiness_ || readiness_->isReady());
    if (!readiness_ || readiness_->isReady()) {
        modelRow_->hide();
        return;
    }
    const ModelReadiness::State state = readiness_->state();
    const bool downloading = state == ModelReadiness::State::downloading;
    QString sentence = readiness_->sentence();
    // A retry that fails as fast as the first try must still show that it happened.
    if (state == ModelReadiness::State::failed && readiness_->lastAttempt().isValid()) {
        sentence += " " + tr("Last tried at %1.").arg(QLocale().toString(readiness_->lastAttempt().time(), QLocale::ShortFormat));
    }
    modelText_->setText(sentence);
    modelText_->setToolTip(plainToolTip(readiness_->details()));
    modelButton_->setText(state == ModelReadiness::State::missing ? tr("Download") : tr("Retry"));
    modelProgress_->setValue(readiness_->percent() * 10);
    modelProgress_->setVisible(downloading);
    modelButton_->setVisible(!downloading);
    modelRow_->show();
}

void MenuBarView::refresh() {
    hintLabel_->setText(hintText(defaults_, activeShortcut()));
    refreshStatus();
    refreshMiddleArea();
    refreshAIRow();
    refreshUpdateButton();
    refreshInactiveShortcuts();
}

void MenuBarView::refreshInactiveShortcuts() {
    QStringList lines;
    for (const auto& notice : orchestrator_.hotkeyService().inactiveShortcutNotices()) {
        // A notice of several sentences ends in its own full stop.
        const QString line = QString::fromStdString(notice);
        lines << (line.endsWith('.') ? line : line + ".");
    }
    inactiveShortcutsLabel_->setText(lines.join("\n"));
    inactiveShortcutsLabel_->setVisible(!lines.isEmpty());
}

void MenuBarView::refreshStatus() {
    const QString status = QString::fromStdString(appState_.statusText());
    const RecordingState state = appState_.recordingState();
    // Never "Ready" while no model can run.
    const bool modelReady = !readiness_ || readiness_->isReady();
    statusLabel_->setText(state == RecordingState::idle && !modelReady ? readiness_->headerText() : status);
    processingLabel_->setText(status);

    const bool recording = state == RecordingState::recording;
    // Dark enough behind its white label to read (4.5:1), in light and dark themes alike.
    const QColor window = palette().color(QPalette::Window);
    const QColor tint = Color::readableOn(
        Color::over(recording ? SystemStyle::secondary(palette()) : SystemStyle::accent(palette()), window), Qt::white);
    // A filled button in its tint colour, faded while disabled.
    // Unavailable, it turns grey in light and dark themes alike, its label and symbol still legible.
    const QColor disabled = Color::over(SystemStyle::withOpacity(SystemStyle::primary(palette()), 0.12), window);
    const QColor disabledText = Color::readableOn(SystemStyle::secondary(palette()), disabled);
    recordButton_->setText(recording ? "Stop Recording" : "Start Recording");
    recordButton_->setIcon(SymbolIcon::icon(recording ? "stop.fill" : "mic.fill", Qt::white, disabledText));
    recordButton_->setEnabled(recording || (state == RecordingState::idle && modelReady));
    recordButton_->setToolTip(state == RecordingState::idle && !modelReady ? readiness_->sentence() : QString());
    recordButton_->setStyleSheet(QString("QPushButton { background: %1; color: white; border: none; border-radius: 6px;"
                                         " padding: 6px; font-size: 13px; }"
                                         "QPushButton:pressed { background: %2; }"
                                         "QPushButton:disabled { background: %3; color: %4; }")
                                     .arg(rgba(tint), rgba(tint.darker(115)), rgba(disabled), rgba(disabledText)));
}

void MenuBarView::refreshMiddleArea() {
    switch (appState_.recordingState()) {
    case RecordingState::recording: middleArea_ = MiddleArea::recording; break;
    case RecordingState::transcribing:
    case RecordingState::enhancing:
    case RecordingState::pasting: middleArea_ = MiddleArea::processing; break;
    case RecordingState::idle:
        middleArea_ = appState_.lastTranscription().empty() ? MiddleArea::hint : MiddleArea::lastTranscription;
        break;
    }
    recordingArea_->setVisible(middleArea_ == MiddleArea::recording);
    processingArea_->setVisible(middleArea_ == MiddleArea::processing);
    lastArea_->setVisible(middleArea_ == MiddleArea::lastTranscription);
    hintArea_->setVisible(middleArea_ == MiddleArea::hint);
    if (middleArea_ == MiddleArea::recording) levelBar_->setLevel(orchestrator_.audioCaptureService().audioLevel());
    if (middleArea_ == MiddleArea::lastTranscription) {
        // At most five lines; the box keeps the full width.
        // The box's inner width, less a little: the label wraps on its own as well.
        const int textWidth = width - 32 - 16 - 10;
        lastLabel_->setText(HistoryRowDelegate::wrappedLines(QString::fromStdString(appState_.lastTranscription()),
                                                             lastLabel_->font(), textWidth, lastTranscriptionLines)
                                .join('\n'));
    }
}

void MenuBarView::refreshAIRow() {
    auto provider = aiRowProvider(defaults_);
    aiRow_->setVisible(provider.has_value());
    if (!provider) return;
    const int size = QFontMetrics(SystemStyle::font(TextStyle::caption2)).height();
    aiSymbol_->setPixmap(SymbolIcon::pixmap(providerSymbol(*provider), size, SystemStyle::secondary(palette()),
                                            devicePixelRatioF()));
    aiSymbol_->setProperty("symbolName", providerSymbol(*provider));
    aiName_->setText(QString::fromUtf8(displayName(*provider).data(), static_cast<int>(displayName(*provider).size())));
    // A cloud provider without a stored key enhances nothing: the same words as Settings.
    const std::optional<APIKeyProvider> account = apiKeyProvider(*provider);
    const bool keyMissing = account && !KeyVerification::isUsable(defaults_, *account);
    aiState_->setText(keyMissing ? tr("Key needed") : tr("AI On"));
    QPalette statePalette = aiState_->palette();
    const QColor window = palette().color(QPalette::Window);
    statePalette.setColor(QPalette::WindowText,
                          Color::readableOn(keyMissing ? QColor("#b35900") : SystemStyle::accent(palette()), window));
    aiState_->setPalette(statePalette);
}

void MenuBarView::refreshUpdateButton() {
    const bool canCheck = updaterViewModel_.canCheckForUpdates();
    updateButton_->setEnabled(canCheck);
    // A greyed button alone does not say why; without an update feed there is nothing to ask.
    updateButton_->setToolTip(canCheck ? tr("Check for Updates") : tr("Check for Updates (no update feed is set)"));
}

void MenuBarView::refreshErrorAlert() {
    // The alert belongs to this window: while it is hidden the application tells the user elsewhere
    // (one place at a time), and the alert appears when the window is opened.
    const bool show = isVisible() && errorPresenter_.showingError() && errorPresenter_.currentError().has_value();
    if (!show) {
        if (errorAlert_ && !errorPresenter_.showingError()) {
            QMessageBox* alert = errorAlert_;
            errorAlert_ = nullptr;
            alert->close();
        }
        return;
    }
    const ErrorMessage message = ErrorMessage::from(*errorPresenter_.currentError());
    if (!errorAlert_) {
        errorAlert_ = new QMessageBox(QMessageBox::NoIcon, "Murmly", message.summary, QMessageBox::Ok, this);
        errorAlert_->setObjectName("errorAlert");
        errorAlert_->button(QMessageBox::Ok)->setIcon(QIcon());
        errorAlert_->setTextFormat(Qt::PlainText);
        errorAlert_->setAttribute(Qt::WA_DeleteOnClose);
        // "OK", Escape or the window's close button: the alert is gone, and so is the error.
        connect(errorAlert_, &QMessageBox::finished, this, [this, alert = errorAlert_] {
            if (errorAlert_ == alert) errorAlert_ = nullptr;
            errorPresenter_.dismiss();
        });
        errorAlert_->setDetailedText(message.details);
        presentAlert(errorAlert_);
    } else {
        errorAlert_->setText(message.summary);
        errorAlert_->setDetailedText(message.details);
    }
}

void MenuBarView::showWarningSymbol(QMessageBox* alert) {
    alert->setIconPixmap(
        SymbolIcon::pixmap("exclamationmark.triangle.fill", 40, QColor("#e67e22"), alert->devicePixelRatioF()));
}

void MenuBarView::presentAlert(QMessageBox* alert) {
    showWarningSymbol(alert);
    // Over this window while it is open; a hidden one (the tray's popup, a closed window) would
    // place it at a corner of the screen rather than at its centre.
    if (QWidget* owner = isVisible() ? this : nullptr; alert->parentWidget() != owner) {
        alert->setParent(owner, alert->windowFlags());
    }
    // A dictation may be typing into another window: the alert must not take the keyboard. Not
    // modal either: Qt hands the focus to a modal window as it shows, whatever the attribute says.
    alert->setAttribute(Qt::WA_ShowWithoutActivating);
    alert->setWindowModality(Qt::NonModal);
    // Above the tray window it belongs to, which stays on top like a menu. Set last: a change of
    // modality sets the window's flags afresh.
    alert->setWindowFlag(Qt::WindowStaysOnTopHint);
    alert->show();
    alert->raise();
    std::erase(presentedAlerts_, QPointer<QMessageBox>(alert));
    presentedAlerts_.emplace_back(alert);
    placeAlerts();
}

void MenuBarView::placeAlerts() {
    std::erase_if(presentedAlerts_, [](const QPointer<QMessageBox>& alert) { return !alert || !alert->isVisible(); });
    if (presentedAlerts_.empty()) return;
    // Centred over this window (the screen's middle while it is hidden); an alert opened while
    // another is up goes below it, so that neither hides the other (a failed start beside the
    // question about the words held, say). Placed by their contents: the window manager adds its
    // title bar above each, and what Qt knows of that frame lags behind a new window.
    const QScreen* screen = isVisible() ? this->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    const QPoint centre = isVisible() ? frameGeometry().center() : area.center();
    const int titleBar = style()->pixelMetric(QStyle::PM_TitleBarHeight);
    constexpr int gap = 12;
    std::optional<int> below;
    for (const QPointer<QMessageBox>& alert : presentedAlerts_) {
        const QSize size = alert->size();
        QPoint at(centre.x() - size.width() / 2, below.value_or(centre.y() - size.height() / 2));
        if (area.isValid()) {
            at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - size.width())));
            at.setY(std::clamp(at.y(), area.top() + titleBar, std::max(area.top() + titleBar, area.bottom() - size.height())));
        }
        alert->setGeometry(QRect(at, size));
        below = at.y() + size.height() + gap + titleBar;
    }
}

void MenuBarView::showEvent(QShowEvent* event) {
    refresh();
    QWidget::showEvent(event);
    // An alert that waited for the window opens once the window is on screen: opened before, it
    // would be centred over a window the window manager has not placed yet (at the screen's
    // corner), and the window raised after it would cover it.
    if (QWindow* window = windowHandle(); window && !window->isExposed()) {
        window->removeEventFilter(this);
        window->installEventFilter(this);
    } else {
        refreshErrorAlert();
    }
    emit appeared();
}

void MenuBarView::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // The alerts stay over their window, also while the window manager settles the window.
    placeAlerts();
}

bool MenuBarView::eventFilter(QObject* watched, QEvent* event) {
    if (QWindow* window = windowHandle(); watched == window && event->type() == QEvent::Expose) {
        // The filter sees the event before the window handles it: look once it has.
        QTimer::singleShot(0, this, [this] {
            if (QWindow* shown = windowHandle(); shown && shown->isExposed()) {
                shown->removeEventFilter(this);
                refreshErrorAlert();
            }
        });
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace murmly
