#include "Murmly/MurmlyApp.hpp"

#include "Murmly/Engines/ModelManager.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Engines/STTModel.hpp"
#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "Murmly/Enhancement/LLMEnhancer.hpp"
#include "Murmly/Enhancement/LocalLLMModelManager.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/DictationOrchestrator.hpp"
#include "Murmly/App/DesktopNotifier.hpp"
#include "Murmly/App/TrayIcon.hpp"
#include "Murmly/Core/RecordingState.hpp"
#include <QMenu>
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/Pipeline/HotkeyService.hpp"
#include "Murmly/Pipeline/TextPaster.hpp"
#include "Murmly/Pipeline/HistoryService.hpp"
#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Murmly/ViewModels/CheckForUpdatesViewModel.hpp"
#include "Murmly/ViewModels/MicTestBackend.hpp"
#include "Murmly/ViewModels/ViewClock.hpp"
#include "Murmly/ViewModels/ErrorMessage.hpp"
#include "Murmly/ViewModels/ModelReadiness.hpp"
#include "Murmly/Views/MenuBar/MenuBarView.hpp"
#include "Murmly/Views/Onboarding/OnboardingView.hpp"
#include "Murmly/Views/Settings/SettingsView.hpp"
#include "Murmly/Views/StatusPill/StatusBarPanel.hpp"
#include "Murmly/Views/Widgets/UpdateAlertDriver.hpp"
#include "Platform/Foundation/FileLocations.hpp"
#include "Platform/Foundation/HttpClient.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"
#include "Platform/LoginItem/LoginItem.hpp"
#include "Platform/Persistence/ModelContainer.hpp"
#include "Platform/Persistence/PersistenceError.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <chrono>
#include <cstdio>

namespace murmly {
namespace {

// Every failed paste leaves the dictated text on the clipboard (the paster never restores then).
bool isPasteFailure(const MurmlyError& error) {
    return error.kind() == MurmlyError::Kind::pasteFailure ||
           error.kind() == MurmlyError::Kind::accessibilityPermissionDenied;
}

const sonaric::AppLogger& logger() {
    static const sonaric::AppLogger instance{"App"};
    return instance;
}

std::filesystem::path asideName(const std::filesystem::path& path) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
    return path.string() + ".corrupt-" + std::to_string(seconds);
}

}  // namespace

MurmlyApp::MurmlyApp(AppDelegate::WindowMakers windows, QObject* parent) : QObject(parent) {
    // The application's own windows unless the caller brings others.
    if (!windows.settings) windows.settings = makeSettingsWindow;
    if (!windows.onboarding) windows.onboarding = makeOnboardingWindow;
    auto& defaults = foundation::UserDefaults::standard();
    if (auto problem = defaults.takeLoadError()) {
        startupProblems_ += "The settings could not be read and start afresh: " + QString::fromStdString(*problem);
    }
    openHistoryStore();
    // Asks the keychain over D-Bus, which a locked or hung keyring can hold up for its timeouts:
    // nothing waits for it. The key settings views follow the settings it writes.
    keyMetadataMigration_ = std::jthread([] {
        try {
            APIKeyStore::migrateMetadataIfNeeded();
        } catch (const std::exception& error) {
            logger().warning(std::string("the key settings were not brought up to date: ") + error.what());
        }
    });
    modelManager_ = std::make_unique<ModelManager>(ModelManager::defaultLocations());
    registry_ = STTEngineRegistry::withStandardEngines(*modelManager_, defaults);
    modelReadiness_ = std::make_unique<ModelReadiness>(*modelManager_, *registry_);
    localModelManager_ = LocalLLMModelManager::standard();
    appState_ = std::make_unique<AppState>();
    errorPresenter_ = std::make_unique<ErrorPresenter>();
    llmEnhancer_ = std::make_unique<LLMEnhancer>();
    historyService_ = std::make_unique<HistoryService>();
    historyService_->setModelContext(&sharedModelContainer_->mainContext());
    DictationOrchestrator::Seams seams;
    seams.makeStatusPanel = [] { return std::make_unique<StatusBarPanel>(); };
    orchestrator_ = std::make_unique<DictationOrchestrator>(*appState_, *errorPresenter_, *registry_, std::move(seams));
    orchestrator_->configure(llmEnhancer_.get(), historyService_.get());
    // A default moved off keys another program holds is told once (it is kept in the settings,
    // so a later start moves nothing).
    for (const std::string& move : orchestrator_->hotkeyService().chooseFreeDefaults()) {
        if (!movedShortcuts_.isEmpty()) movedShortcuts_ += "\n";
        movedShortcuts_ += QString::fromStdString(move);
    }
    // No recording while no model can run: the words would be lost at the end.
    orchestrator_->setStartCheck([readiness = modelReadiness_.get()] { return readiness->whyDictationCannotStart(); });
    // The words spoken before the microphone stopped are the user's: they choose whether they
    // become the dictation.
    connect(orchestrator_.get(), &DictationOrchestrator::recordingInterrupted, this, [this](double seconds) {
        if (seconds <= 0) return;
        auto* box = new QMessageBox(QMessageBox::Warning, "Murmly",
                                    QString("The microphone stopped after %1 s. Transcribe and paste what was recorded?")
                                        .arg(seconds, 0, 'f', 1));
        box->setObjectName("interruptedRecording");
        box->setAttribute(Qt::WA_DeleteOnClose);
        QPushButton* transcribe = box->addButton("Transcribe", QMessageBox::AcceptRole);
        box->addButton("Discard", QMessageBox::RejectRole);
        connect(box, &QMessageBox::finished, this, [this, box, transcribe] {
            if (box->clickedButton() == transcribe) orchestrator_->transcribeInterruptedRecording();
            else orchestrator_->discardInterruptedRecording();
        });
        box->open();
    });
    updaterViewModel_ = std::make_unique<CheckForUpdatesViewModel>(defaults, std::make_unique<UpdateAlertDriver>());

    // The selected engine's model loads in the background; a failure is reported by the first
    // dictation, which loads again. Quitting stops a model download instead of waiting for it
    // (it can run for minutes at a first start); that ends the load quietly.
    engineLoad_ = std::jthread([registry = registry_.get()](std::stop_token stop) {
        try {
            registry->loadActiveEngine(stop);
        } catch (const foundation::HttpError& error) {
            if (error.kind() == foundation::HttpError::Kind::cancelled) {
                logger().info("the speech model load stopped: the application is quitting");
            } else {
                logger().info(std::string("the speech model was not loaded at start-up: ") + error.what());
            }
        } catch (const std::exception& error) {
            logger().info(std::string("the speech model was not loaded at start-up: ") + error.what());
        }
    });

    ViewServices services;
    services.defaults = &defaults;
    services.clock = &ViewClock::system();
    services.keyChecker = APIKeyCheck::standard();
    services.hotkeys = &hotkeys::GlobalHotkeys::shared();
    // Read when the Hotkeys tab opens: the portal's binding may finish after start-up.
    services.shortcutsSetByDesktop = [orchestrator = orchestrator_.get()] {
        return orchestrator->hotkeyService().usesPortal();
    };
    services.modelManager = modelManager_.get();
    services.registry = registry_.get();
    services.localModelManager = localModelManager_.get();
    services.loginItem = std::make_shared<loginitem::LoginItem>();
    services.micTestBackend = [] { return MicTestBackend::system(); };
    appDelegate_ = std::make_unique<AppDelegate>(std::move(services), std::move(windows), *updaterViewModel_);
}

MurmlyApp::~MurmlyApp() {
    // The model load starts winding down now, while the rest is taken apart; its thread is
    // joined with the members.
    engineLoad_.request_stop();
    // Windows that show the history go before the store they read.
    menuBarView_.reset();
    appDelegate_.reset();
    historyService_->setModelContext(nullptr);
}

void MurmlyApp::openHistoryStore() {
    const auto path = TranscriptionRecord::defaultStorePath();
    try {
        sharedModelContainer_ = std::make_unique<persistence::ModelContainer>(path, TranscriptionRecord::schema());
        return;
    } catch (const persistence::PersistenceError& error) {
        // Kept, never deleted: the user's dictations may still be recoverable from it.
        std::error_code ignored;
        const auto aside = asideName(path);
        persistence::ModelContainer::moveStore(path, aside, ignored);
        if (!startupProblems_.isEmpty()) startupProblems_ += "\n\n";
        startupProblems_ += "The history could not be opened and starts afresh (the old file is kept as " +
                            QString::fromStdString(aside.string()) + "): " + QString::fromStdString(error.description());
    }
    try {
        sharedModelContainer_ = std::make_unique<persistence::ModelContainer>(path, TranscriptionRecord::schema());
    } catch (const persistence::PersistenceError& error) {
        // Not even a fresh file: this run keeps its history in a temporary file.
        const auto temporary = foundation::FileLocations::temporary() /
                               ("murmly-history-" + std::to_string(::getpid()) + ".sqlite");
        sharedModelContainer_ = std::make_unique<persistence::ModelContainer>(temporary, TranscriptionRecord::schema());
        startupProblems_ += "\n\nDictations of this session are not kept: " + QString::fromStdString(error.description());
    }
}

void MurmlyApp::start() {
    menuBarView_ = std::make_unique<MenuBarView>(*orchestrator_, *updaterViewModel_, *appState_, *errorPresenter_,
                                                 foundation::UserDefaults::standard());
    connect(menuBarView_.get(), &MenuBarView::openSettingsRequested, appDelegate_.get(), &AppDelegate::openSettings);
    menuBarView_->setModelReadiness(*modelReadiness_);
    // A build without the shipped Parakeet model fetches it at the first start, with its progress
    // in the menu-bar window and the Transcription tab, rather than inside the first dictation.
    if (registry_->activeEngineType() == STTEngineType::parakeet) modelReadiness_->downloadIfMissing();
    connect(menuBarView_.get(), &MenuBarView::openHistoryRequested, appDelegate_.get(), &AppDelegate::openHistory);
    // Handed over once: none of them changes while the application runs.
    appDelegate_->setAppState(appState_.get());
    appDelegate_->setModelContext(&sharedModelContainer_->mainContext());

    // A paste that could not land left the dictation on the clipboard: the user is told at once,
    // wherever they are looking, so the words are pasted by hand rather than lost.
    connect(errorPresenter_.get(), &ErrorPresenter::currentErrorChanged, this, [this] {
        const auto& error = errorPresenter_->currentError();
        if (error && isPasteFailure(*error)) {
            DesktopNotifier().notify(TextPaster::copiedNotice, QString::fromStdString(error->description()));
        }
    });

    buildTrayMenu();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        menuBarView_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
        menuBarView_->installEventFilter(this);
        tray_ = new QSystemTrayIcon(trayIcon(), this);
        tray_->setToolTip("Murmly");
        tray_->setContextMenu(trayMenu_.get());
        connect(appState_.get(), &AppState::recordingStateChanged, tray_, [this] { tray_->setIcon(trayIcon()); });
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
            if (menuBarView_->isVisible()) {
                menuBarView_->hide();
            } else {
                showMenuBarWindow();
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
        menuBarView_->setWindowTitle("Murmly");
        menuBarView_->installEventFilter(this);
    }
    // An error while the window is closed, or behind the window the user works in, would
    // otherwise wait unseen.
    connect(errorPresenter_.get(), &ErrorPresenter::currentErrorChanged, this, &MurmlyApp::tellUnseenFailure);

    const bool onboarding = appDelegate_->applicationDidFinishLaunching();
    if (!tray_) showMenuBarWindow();
    (void)onboarding;

    if (!movedShortcuts_.isEmpty()) DesktopNotifier().notify(tr("Murmly's shortcut changed"), movedShortcuts_);
    if (!startupProblems_.isEmpty()) {
        logger().warning(startupProblems_.toStdString());
        QTimer::singleShot(0, this, [this] {
            auto* box = new QMessageBox(QMessageBox::Warning, "Murmly", startupProblems_, QMessageBox::Ok);
            box->setObjectName("startupProblems");
            box->setTextFormat(Qt::PlainText);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->show();
        });
    }
}

void MurmlyApp::tellUnseenFailure() {
    const auto& error = errorPresenter_->currentError();
    // A failed paste has a notice of its own.
    if (!error || isPasteFailure(*error)) return;
    // The same plain sentence the window's alert leads with; the detail waits there.
    const QString summary = ErrorMessage::from(*error).summary;
    if (tray_) {
        if (!menuBarView_->isVisible()) tray_->showMessage("Murmly", summary, QSystemTrayIcon::Warning);
        return;
    }
    if (!menuBarView_->isVisible() || !menuBarView_->isActiveWindow()) DesktopNotifier().notify("Murmly", summary);
}

void MurmlyApp::toggleWhenReady() {
    disconnect(pendingToggle_);
    const auto attempt = [this] {
        switch (modelReadiness_->state()) {
        case ModelReadiness::State::downloading: return false;  // wait for the download
        case ModelReadiness::State::ready: orchestrator_->toggleRecording(); return true;
        case ModelReadiness::State::failed:
        case ModelReadiness::State::missing:
            // startRecording refuses and says why.
            orchestrator_->toggleRecording();
            return true;
        }
        return true;
    };
    if (attempt()) return;
    pendingToggle_ = connect(modelReadiness_.get(), &ModelReadiness::changed, this, [this, attempt] {
        if (modelReadiness_->state() == ModelReadiness::State::downloading) return;
        disconnect(pendingToggle_);
        // Once the end of the download has settled (its failure is recorded after it stops).
        QTimer::singleShot(0, this, attempt);
    }, Qt::QueuedConnection);
}

void MurmlyApp::buildTrayMenu() {
    trayMenu_ = std::make_unique<QMenu>();
    trayMenu_->setObjectName("trayMenu");
    // While no model can run, the menu says why above a disabled "Start Recording".
    auto* modelState = trayMenu_->addAction(QString());
    modelState->setObjectName("trayModelState");
    modelState->setEnabled(false);
    auto* record = trayMenu_->addAction("Start Recording");
    record->setObjectName("trayRecordAction");
    connect(record, &QAction::triggered, orchestrator_.get(), &DictationOrchestrator::toggleRecording);
    const auto follow = [this, record, modelState] {
        const RecordingState state = appState_->recordingState();
        const bool modelReady = modelReadiness_->isReady();
        record->setText(state == RecordingState::recording ? "Stop Recording" : "Start Recording");
        record->setEnabled(state == RecordingState::recording || (state == RecordingState::idle && modelReady));
        modelState->setVisible(!modelReady);
        modelState->setText(modelReady ? QString()
                            : modelReadiness_->state() == ModelReadiness::State::downloading
                                ? tr("Speech model downloading (%1 %)").arg(modelReadiness_->percent())
                                : modelReadiness_->headerText());
    };
    connect(appState_.get(), &AppState::recordingStateChanged, record, follow);
    connect(modelReadiness_.get(), &ModelReadiness::changed, record, follow);
    follow();
    trayMenu_->addSeparator();
    connect(trayMenu_->addAction("History\u2026"), &QAction::triggered, appDelegate_.get(), &AppDelegate::openHistory);
    connect(trayMenu_->addAction("Settings\u2026"), &QAction::triggered, appDelegate_.get(), &AppDelegate::openSettings);
    trayMenu_->addSeparator();
    connect(trayMenu_->addAction("Quit Murmly"), &QAction::triggered, qApp, &QApplication::quit);
}

QIcon MurmlyApp::trayIcon() const {
    if (appState_->recordingState() == RecordingState::recording) return TrayIcon::recording();
    // A status-notifier panel draws the symbolic name in its own colour; the picture is its
    // fallback. An XEmbed tray shows the picture itself, so it takes the panel's contrast.
    QColor color = QApplication::palette().color(QPalette::WindowText);
    if (tray_ && !TrayIcon::panelDrawsSymbolicIcons()) {
        if (auto background = TrayIcon::panelBackground(TrayIcon::grabScreen(tray_->geometry()))) {
            color = TrayIcon::glyphColorFor(*background);
        }
    }
    return TrayIcon::idle(color);
}

void MurmlyApp::showMenuBarWindow() {
    menuBarView_->adjustSize();
    if (tray_) placeMenuBarWindow();
    menuBarView_->show();
    menuBarView_->raise();
    menuBarView_->activateWindow();
}

void MurmlyApp::placeMenuBarWindow() {
    const QRect icon = tray_->geometry();
    QScreen* screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : QGuiApplication::primaryScreen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QSize size = menuBarView_->sizeHint();
    QPoint at = icon.isValid() ? QPoint(icon.center().x() - size.width() / 2,
                                        icon.center().y() < area.center().y() ? icon.bottom() + 4 : icon.top() - size.height() - 4)
                               : QPoint(area.right() - size.width() - 8, area.top() + 8);
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - size.width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - size.height())));
    menuBarView_->move(at);
}

bool MurmlyApp::eventFilter(QObject* watched, QEvent* event) {
    if (watched == menuBarView_.get() && event->type() == QEvent::Close && !tray_) {
        if (!toldWhereItWent_) {
            toldWhereItWent_ = true;
            DesktopNotifier().notify(stillRunningNotice, stillRunningHint);
        }
        return QObject::eventFilter(watched, event);  // the close goes on: the window hides
    }
    // Like a menu, the tray window goes away when the user clicks elsewhere, unless its alert is up.
    // Without a tray it is a normal window and stays.
    if (tray_ && watched == menuBarView_.get() && event->type() == QEvent::WindowDeactivate &&
        !menuBarView_->errorAlert()) {
        QTimer::singleShot(0, this, [this] {
            if (!menuBarView_->isActiveWindow() && !QApplication::activeModalWidget()) menuBarView_->hide();
        });
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace murmly
