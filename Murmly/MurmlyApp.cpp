#include "Murmly/MurmlyApp.hpp"

#include "Murmly/Engines/ModelManager.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Engines/STTModel.hpp"
#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "Murmly/Enhancement/LLMEnhancer.hpp"
#include "Murmly/Enhancement/LocalLLMModelManager.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/DictationOrchestrator.hpp"
#include "Murmly/App/ClipboardKeeper.hpp"
#include "Murmly/App/DesktopNotifier.hpp"
#include "Murmly/App/TrayShell.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/Pipeline/HotkeyService.hpp"
#include "Murmly/Pipeline/PasteTarget.hpp"
#include "Murmly/Pipeline/TextPaster.hpp"
#include "Murmly/Pipeline/HistoryService.hpp"
#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Murmly/ViewModels/CheckForUpdatesViewModel.hpp"
#include "Murmly/Pipeline/MicTestBackend.hpp"
#include "Murmly/ViewModels/ViewClock.hpp"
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
#include "Platform/Keychain/Keychain.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QPointer>
#include <QStringList>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <vector>

namespace murmly {
namespace {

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

MurmlyApp::MurmlyApp(AppDelegate::WindowMakers windows, QObject* parent)
    : MurmlyApp(std::move(windows),
                std::make_shared<APIKeyStore>(keychain::Keychain::standard(), foundation::UserDefaults::standard()),
                parent) {}

MurmlyApp::MurmlyApp(AppDelegate::WindowMakers windows, std::shared_ptr<APIKeyStore> apiKeys, QObject* parent)
    : QObject(parent), apiKeys_(std::move(apiKeys)) {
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
    // Quit does not wait for it (see the destructor).
    keyMetadataMigration_ = std::jthread([keys = apiKeys_, done = keyMetadataMigrated_](std::stop_token stop) {
        try {
            keys->migrateMetadataIfNeeded(stop);
        } catch (const std::exception& error) {
            if (!stop.stop_requested()) {
                logger().warning(std::string("the key settings were not brought up to date: ") + error.what());
            }
        }
        *done = true;
    });
    modelManager_ = std::make_unique<ModelManager>(ModelManager::defaultLocations());
    registry_ = STTEngineRegistry::withStandardEngines(*modelManager_, defaults);
    modelReadiness_ = std::make_unique<ModelReadiness>(*modelManager_, *registry_);
    localModelManager_ = LocalLLMModelManager::standard(defaults);
    appState_ = std::make_unique<AppState>();
    errorPresenter_ = std::make_unique<ErrorPresenter>();
    llmEnhancer_ = std::make_unique<LLMEnhancer>(apiKeys_, defaults);
    historyService_ = std::make_unique<HistoryService>();
    historyService_->setModelContext(&sharedModelContainer_->mainContext());
    DictationOrchestrator::Seams seams;
    seams.makeStatusPanel = [] { return std::make_unique<StatusBarPanel>(); };
    orchestrator_ = std::make_unique<DictationOrchestrator>(
        *appState_, *errorPresenter_, *registry_,
        DictationOrchestrator::standardServices(hotkeys::GlobalHotkeys::shared(), defaults), std::move(seams));
    // In a Wayland session the shortcuts are grabbed once the desktop's portal has answered, after
    // the start: a default moved then is told when it happens.
    orchestrator_->hotkeyService().onDefaultsMoved = [](const std::vector<std::string>& moves) {
        QStringList lines;
        for (const auto& move : moves) lines << QString::fromStdString(move);
        DesktopNotifier().notify(tr("Murmly's shortcut changed"), lines.join("\n"));
    };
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
    connect(orchestrator_.get(), &DictationOrchestrator::recordingInterrupted, this, &MurmlyApp::askAboutInterruption);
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
    services.keyChecker = APIKeyCheck::standard(apiKeys_, defaults);
    services.apiKeys = apiKeys_;
    services.hotkeys = &hotkeys::GlobalHotkeys::shared();
    // Read when the Hotkeys tab opens: the portal's binding may finish after start-up.
    services.shortcutsSetByDesktop = [orchestrator = orchestrator_.get()] {
        return orchestrator->hotkeyService().usesPortal();
    };
    services.shortcutsOnlyInX11Windows = [orchestrator = orchestrator_.get()](const std::string& name) {
        return orchestrator->hotkeyService().worksOnlyInX11Windows(name);
    };
    services.desktopBoundNoShortcuts = [orchestrator = orchestrator_.get()] {
        return orchestrator->hotkeyService().desktopBoundNone();
    };
    services.askDesktopForShortcuts = [orchestrator = orchestrator_.get()](std::function<void()> answered) {
        orchestrator->hotkeyService().askDesktopAgain(std::move(answered));
    };
    services.modelManager = modelManager_.get();
    services.registry = registry_.get();
    services.localModelManager = localModelManager_.get();
    services.loginItem = std::make_shared<loginitem::LoginItem>();
    services.micTestBackend = [] { return MicTestBackend::system(); };
    appDelegate_ = std::make_unique<AppDelegate>(std::move(services), std::move(windows), *updaterViewModel_);
    watchSaves();
    connect(qApp, &QCoreApplication::aboutToQuit, this, &MurmlyApp::prepareToQuit);
}

void MurmlyApp::watchSaves() {
    // Nothing the user did is lost without a word: a history or settings file that cannot be
    // written now is said once, and the save is tried again until it goes through.
    connect(historyService_.get(), &HistoryService::saveFailed, this, [](const QString& reason) {
        DesktopNotifier().notify(historyNotSavedNotice, QString(historyNotSavedHint).arg(reason));
    });
    connect(historyService_.get(), &HistoryService::saved, this, [] {
        DesktopNotifier().notify(historySavedNotice, historySavedHint);
    });
    connect(historyService_.get(), &HistoryService::deleteFailed, this, [](const QString& reason) {
        DesktopNotifier().notify(historyNotDeletedNotice, QString(historyNotDeletedHint).arg(reason));
    });
    settingsRetry_ = new QTimer(this);
    settingsRetry_->setSingleShot(true);
    connect(settingsRetry_, &QTimer::timeout, this, &MurmlyApp::retrySettingsSave);
    const QPointer<MurmlyApp> self(this);
    settingsSaveObserver_ = foundation::UserDefaults::standard().observeSaveError(
        [self](const std::optional<std::string>& error) {
            // Settings are changed on any thread; the user is told from the GUI thread.
            QMetaObject::invokeMethod(QCoreApplication::instance(), [self, error] {
                if (!self) return;
                if (error) {
                    DesktopNotifier().notify(settingsNotSavedNotice,
                                             QString(settingsNotSavedHint).arg(QString::fromStdString(*error)));
                    self->settingsRetryDelay_ = std::chrono::milliseconds(1000);
                    self->settingsRetry_->start(self->settingsRetryDelay_);
                } else {
                    self->settingsRetry_->stop();
                    DesktopNotifier().notify(settingsSavedNotice, settingsSavedHint);
                }
            }, Qt::QueuedConnection);
        });
}

void MurmlyApp::askAboutInterruption(double seconds) {
    if (seconds <= 0) return;
    // `seconds` is everything held: after a second cut it spans two recordings, and no single
    // stop came after that long.
    interruptionCuts_ = interruptionQuestion_ ? interruptionCuts_ + 1 : 1;
    const QString question =
        interruptionCuts_ == 1
            ? QString("The microphone stopped after %1 s. Transcribe and paste what was recorded?").arg(seconds, 0, 'f', 1)
            : QString("The microphone stopped %1 times; %2 s were recorded in all. Transcribe and paste what was recorded?")
                  .arg(interruptionCuts_)
                  .arg(seconds, 0, 'f', 1);
    logger().warning("asked the user: " + question.toStdString());
    // Asked while the user may go on typing elsewhere: the desktop tells of it, and the question
    // waits above Murmly's window without taking the keyboard (Return would answer it unread).
    DesktopNotifier().notify("Murmly", question);
    // One question for the words held: a second cut before the answer adds to them.
    if (interruptionQuestion_) {
        interruptionQuestion_->setText(question);
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, "Murmly", question);
    box->setObjectName("interruptedRecording");
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* transcribe = box->addButton("Transcribe", QMessageBox::AcceptRole);
    box->addButton("Discard", QMessageBox::RejectRole);
    box->setDefaultButton(transcribe);
    // Discard, Escape and the window's close button drop the words. Qt closes every window as the
    // application ends, which answers nothing: the words then go the way of a recording the quit
    // ends (transcribed, pasted and stored).
    interruptionClosedByQuit_ = false;
    box->installEventFilter(this);
    connect(box, &QMessageBox::finished, this, [this, box, transcribe] {
        if (box->clickedButton() == transcribe) orchestrator_->transcribeInterruptedRecording();
        else if (!interruptionClosedByQuit_) orchestrator_->discardInterruptedRecording();
    });
    interruptionQuestion_ = box;
    if (menuBarView_) {
        menuBarView_->presentAlert(box);
    } else {
        MenuBarView::showWarningSymbol(box);
        box->open();
    }
}

bool MurmlyApp::eventFilter(QObject* watched, QEvent* event) {
    // The window manager's close button arrives from outside (spontaneous); the quit's close is the
    // application's own.
    if (watched == interruptionQuestion_ && event->type() == QEvent::Close && !event->spontaneous()) {
        interruptionClosedByQuit_ = true;
    }
    return QObject::eventFilter(watched, event);
}

void MurmlyApp::retrySettingsSave() {
    if (foundation::UserDefaults::standard().synchronize()) return;
    settingsRetryDelay_ = std::min(settingsRetryDelay_ * 2, std::chrono::milliseconds(60000));
    settingsRetry_->start(settingsRetryDelay_);
}

void MurmlyApp::prepareToQuit() {
    if (preparedToQuit_) return;
    preparedToQuit_ = true;
    emit quitBegan(appState_->recordingState() == RecordingState::recording || orchestrator_->isStartingRecording());
    keyMetadataMigration_.request_stop();  // a key migration left unfinished runs again next launch
    if (!orchestrator_->finishDictation(dictationWait)) {
        logger().error("Murmly ended during a dictation that did not finish in time");
    }
    emit quitDictationEnded();
    if (!historyService_->flush(saveWait)) {
        logger().error("Murmly ended with dictations that could not be saved to the history");
        DesktopNotifier().notify(historyLostNotice, historyLostHint);
    }
    settingsRetry_->stop();
    if (!foundation::UserDefaults::standard().synchronize()) {
        const auto error = foundation::UserDefaults::standard().saveError().value_or(std::string());
        logger().error("Murmly ended with settings that could not be saved: " + error);
    }
    if (QGuiApplication::clipboard()) {
        const QString program = keeperProgram_.isEmpty() ? QCoreApplication::applicationFilePath() : keeperProgram_;
        ClipboardKeeper::handOver(program);
    }
}

MurmlyApp::~MurmlyApp() {
    foundation::UserDefaults::standard().removeObserver(settingsSaveObserver_);
    TextPaster::useStepAside(nullptr);
    // A key migration still waiting for a locked keyring (up to the keychain's limit, 15 s, per
    // key) is not waited for: stopped, it writes nothing more once its call returns, and its thread
    // ends with the process. Nothing is lost: the keys stay in the keyring, and the migration has
    // not counted as done, so the next launch runs it again.
    keyMetadataMigration_.request_stop();
    if (!*keyMetadataMigrated_) {
        static auto* const abandoned = new std::vector<std::jthread>;
        abandoned->push_back(std::move(keyMetadataMigration_));
    }
    // The model load starts winding down now, while the rest is taken apart; its thread is
    // joined with the members.
    engineLoad_.request_stop();
    // Windows that show the history go before the store they read.
    trayShell_.reset();
    menuBarView_.reset();
    appDelegate_.reset();
    historyService_->setModelContext(nullptr);
}

void MurmlyApp::openHistoryStore() {
    const auto path = TranscriptionRecord::defaultStorePath();
    const auto schema = TranscriptionRecord::schema();
    auto tell = [this](const QString& problem) {
        if (!startupProblems_.isEmpty()) startupProblems_ += "\n\n";
        startupProblems_ += problem;
    };
    // Whatever keeps the history from being written now (another program's lock, a full disk, a
    // file or folder that cannot be written) passes: the file stays as it is, is read where it can
    // be, and this session's dictations wait in memory until it can be written.
    auto readOnly = [&](const persistence::PersistenceError& why) {
        sharedModelContainer_ = persistence::ModelContainer::openForReading(path, schema);
        tell("The history cannot be written for now (" + QString::fromStdString(why.detail()) +
             "). It is kept as it is, and this session's dictations are saved to it as soon as it can be written.");
    };
    try {
        sharedModelContainer_ = std::make_unique<persistence::ModelContainer>(path, schema);
        return;
    } catch (const persistence::PersistenceError& error) {
        if (error.errorCase() == persistence::PersistenceError::Case::unavailable) {
            try {
                readOnly(error);
                return;
            } catch (const persistence::PersistenceError&) {
                // Readable, and not this store after all: set aside below.
            }
        }
        // Damaged, not a database, or not this store: kept, never deleted, since the user's
        // dictations may still be recoverable from it.
        std::error_code moved;
        const auto aside = asideName(path);
        persistence::ModelContainer::moveStore(path, aside, moved);
        if (moved) {
            // Neither usable nor movable: an empty history that is never written, and the file
            // is not touched.
            sharedModelContainer_ = persistence::ModelContainer::openForReading({}, schema);
            tell("The history " + QString::fromStdString(path.string()) + " cannot be used (" +
                 QString::fromStdString(error.detail()) + ") and could not be moved aside (" +
                 QString::fromStdString(moved.message()) + "). It is left as it is; dictations of this session are not kept.");
            return;
        }
        tell("The history could not be opened and starts afresh (the old file is kept as " +
             QString::fromStdString(aside.string()) + "): " + QString::fromStdString(error.description()));
    }
    try {
        sharedModelContainer_ = std::make_unique<persistence::ModelContainer>(path, schema);
    } catch (const persistence::PersistenceError& error) {
        readOnly(error);
    }
}

void MurmlyApp::start(bool byToggle) {
    // Before any window of Murmly's takes the focus: the window the user was in is where a
    // dictation goes when Murmly's own window holds the focus at its paste.
    PasteTarget::follow();
    // A dictation stopped in the menu window (its button, the tray's popup) goes to the window the
    // user was in: under Wayland the window hides for it, and the compositor hands the focus back.
    TextPaster::useStepAside([this] {
        QWidget* active = QApplication::activeWindow();
        if (menuBarView_ && active && (active == menuBarView_.get() || menuBarView_->isAncestorOf(active))) menuBarView_->hide();
    });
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
    appDelegate_->setHistory(historyService_.get());

    // A paste that could not land left the dictation on the clipboard: the user is told at once,
    // wherever they are looking, so the words are pasted by hand rather than lost. So is a
    // recording that its limit ended while the user may still be speaking.
    const auto notify = [](const QString& notice, const QString& why) { DesktopNotifier().notify(notice, why); };
    connect(orchestrator_.get(), &DictationOrchestrator::leftOnClipboard, this, notify);
    connect(orchestrator_.get(), &DictationOrchestrator::clipboardNotKept, this, notify);
    connect(orchestrator_.get(), &DictationOrchestrator::pastedAfterAll, this, notify);
    connect(orchestrator_.get(), &DictationOrchestrator::stoppedAtLimit, this, notify);
    connect(errorPresenter_.get(), &ErrorPresenter::currentErrorChanged, this, [this] {
        const auto& error = errorPresenter_->currentError();
        if (error && error->isPasteFailure()) {
            DesktopNotifier().notify(QString::fromStdString(TextPaster::noticeFor(error->detail())),
                                     QString::fromStdString(error->description()));
        }
    });

    trayShell_ = std::make_unique<TrayShell>(*menuBarView_, *appState_, *modelReadiness_, *errorPresenter_,
                                             *orchestrator_, *appDelegate_);

    const bool onboarding = appDelegate_->applicationDidFinishLaunching();
    // A start by a shortcut's "--toggle" records for the window the user is in: a window of
    // Murmly's opening now would take the focus from it (a tiling compositor focuses every new
    // window). Starting Murmly again shows it.
    if (!trayShell_->hasTray() && !byToggle) showMenuBarWindow();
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

void MurmlyApp::showMenuBarWindow() { trayShell_->showWindow(); }

}  // namespace murmly
