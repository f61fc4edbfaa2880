// murmly_screenshots <output folder> [--dark]: draws each view in a fixed state and saves it as a
// PNG; with --dark under the dark appearance, as a desktop that asks for dark gives it.
#include "Murmly/Views/Widgets/Appearance.hpp"
#include "Murmly/Views/Widgets/Motion.hpp"
#include "Murmly/ViewModels/CheckForUpdatesViewModel.hpp"
#include "Murmly/Engines/ModelManager.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/ViewModels/ModelReadiness.hpp"
#include "Sonaric/ModelStore/ModelRegistry.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/DictationOrchestrator.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Murmly/Pipeline/HistoryService.hpp"
#include "Murmly/Views/History/HistoryView.hpp"
#include "Murmly/Views/MenuBar/MenuBarView.hpp"
#include "Murmly/Views/StatusPill/StatusBarView.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"
#include "Platform/Persistence/ModelContainer.hpp"

#include <QApplication>
#include <QListView>
#include <QMessageBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QPixmap>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace murmly;

class SilentEngine : public STTEngine {
public:
    std::string name() const override { return "Fake"; }
    STTEngineType engineType() const override { return STTEngineType::parakeet; }
    bool isModelLoaded() override { return true; }
    void loadModel(const std::string&) override {}
    TranscriptionResult transcribe(const std::vector<float>&, const std::string&) override { return {}; }
};

class NoDriver : public softwareupdate::UserDriver {
    void showUpdateFound(const softwareupdate::UpdateItem&, const std::string&) override {}
    void showUpToDate(const softwareupdate::UpdateItem&, const std::string&) override {}
    void showUpdateError(const softwareupdate::UpdateError&) override {}
};

bool save(QWidget& widget, const std::filesystem::path& file, bool fitContent = true) {
    widget.show();
    QApplication::processEvents();
    if (fitContent) widget.adjustSize();
    QApplication::processEvents();
    const bool saved = widget.grab().save(QString::fromStdString(file.string()));
    std::printf("%s %s (%dx%d)\n", saved ? "wrote" : "FAILED", file.c_str(), widget.width(), widget.height());
    return saved;
}

}  // namespace

int main(int argc, char* argv[]) {
    const bool dark = argc == 3 && std::string(argv[2]) == "--dark";
    if (argc != 2 && !dark) {
        std::fprintf(stderr, "usage: murmly_screenshots <output folder> [--dark]\n");
        return 2;
    }
    // A dark desktop as GTK_THEME states it; the application follows it as it follows a real one.
    if (dark) ::setenv("GTK_THEME", "Adwaita:dark", 1);
    QApplication app(argc, argv);
    murmly::Appearance::followDesktop();  // as the application runs
    murmly::Motion::setInstant(true);  // pictures of the end states, not of a glide
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    bool ok = true;

    foundation::UserDefaults defaults(out / "settings.json");
    defaults.set("llmEnabled", true);
    defaults.set("llmProvider", "claude");
    AppState state;
    ErrorPresenter presenter;
    STTEngineRegistry registry(std::make_shared<SilentEngine>(), std::make_shared<SilentEngine>(), defaults);
    DictationOrchestrator orchestrator(state, presenter, registry,
                                       DictationOrchestrator::standardServices(hotkeys::GlobalHotkeys::shared(), defaults),
                                       {[] {}, [] { return std::vector<float>(); },
                                        [](const std::string&, bool, std::stop_token) {}});
    CheckForUpdatesViewModel updater(defaults, std::make_unique<NoDriver>());
    {
        MenuBarView view(orchestrator, updater, state, presenter, defaults);
        ok &= save(view, out / "menubar-idle-hint.png");
        state.setLastTranscription(
            "Let's move the weekly planning meeting to Thursday afternoon and invite the whole design team, "
            "including the two new people who joined last month. Please also book the large room on the third "
            "floor, order lunch for twelve, and send the agenda by Wednesday noon so everyone can prepare.");
        view.refresh();
        ok &= save(view, out / "menubar-idle-last.png");
        state.setRecordingState(RecordingState::recording);
        ok &= save(view, out / "menubar-recording.png");
        state.setRecordingState(RecordingState::transcribing);
        ok &= save(view, out / "menubar-processing.png");
        state.setRecordingState(RecordingState::idle);

        // The speech model while it cannot run: not there, downloading, and offline.
        const auto models = out / "models";
        std::filesystem::remove_all(models);
        {
            ModelManager manager({models, std::nullopt});
            ModelReadiness readiness(manager, registry);
            // A server that takes the connection and never answers: the download stays in progress.
            QTcpServer silent;
            silent.listen(QHostAddress::LocalHost);
            sonaric::ModelRegistry::setBaseURL("http://127.0.0.1:" + std::to_string(silent.serverPort()));
            view.setModelReadiness(readiness);
            state.setLastTranscription("");
            view.refresh();
            ok &= save(view, out / "menubar-no-model.png");
            readiness.downloadIfMissing();
            ok &= save(view, out / "menubar-downloading.png");
            sonaric::ModelRegistry::setBaseURL("http://127.0.0.1:1");  // nothing listens: no connection
            silent.close();
            for (QTcpSocket* connection : silent.findChildren<QTcpSocket*>()) connection->abort();
            while (readiness.state() == ModelReadiness::State::downloading) {
                QApplication::processEvents(QEventLoop::AllEvents, 50);
            }
            readiness.retry();  // against the address where nothing listens
            while (readiness.state() == ModelReadiness::State::downloading) {
                QApplication::processEvents(QEventLoop::AllEvents, 50);
            }
            QApplication::processEvents(QEventLoop::AllEvents, 100);
            ok &= save(view, out / "menubar-offline.png");
            presenter.present(*readiness.whyDictationCannotStart());
            QApplication::processEvents();
            if (QMessageBox* alert = view.errorAlert()) {
                ok &= save(*alert, out / "menubar-alert.png", false);
                alert->accept();
            }
        }
        std::filesystem::remove_all(models);
    }

    std::filesystem::remove(out / "history.sqlite");
    {
        persistence::ModelContainer container(out / "history.sqlite", TranscriptionRecord::schema());
        const auto now = std::chrono::system_clock::now();
        const std::vector<std::tuple<std::string, std::optional<std::string>, int>> records = {
            {"um so the quarterly numbers look good uh revenue is up twelve percent", std::string("The quarterly numbers look good: revenue is up 12%."), 2},
            {"remind me to call the dentist tomorrow morning", std::nullopt, 45},
            {"Guten Morgen, ich komme heute etwas später ins Büro, weil die Bahn wieder Verspätung hat.", std::nullopt, 300},
            {"Draft reply: thanks for the detailed review, I will address every comment in the next revision of the document and send it back by Friday.", std::nullopt, 3000},
        };
        for (const auto& [text, enhanced, minutes] : records) {
            TranscriptionResult result{text, minutes == 300 ? "de" : "en", 0.456, 12.04, minutes == 45 ? "Whisper" : "Parakeet",
                                       now - std::chrono::minutes(minutes)};
            container.mainContext().insert(TranscriptionRecord::make(result, enhanced));
        }
        container.mainContext().save();
        HistoryService service;
        service.setModelContext(&container.mainContext());
        HistoryView history(service);
        history.setWindowTitle("History");
        history.resize(700, 500);
        history.show();
        QApplication::processEvents();
        ok &= save(history, out / "history-placeholder.png", false);
        history.selectRecord(history.records().front());
        ok &= save(history, out / "history-detail.png", false);
        history.setSearchText("zzz");
        ok &= save(history, out / "history-no-results.png", false);
    }

    for (auto [name, recording, level] : {std::tuple{"pill-recording.png", RecordingState::recording, 0.6f},
                                          std::tuple{"pill-enhancing.png", RecordingState::enhancing, 0.0f}}) {
        StatusBarView pill(recording, level, true, [] {});
        ok &= save(pill, out / name);
    }
    {
        // An enhancement that failed; the raw transcript was pasted all the same.
        StatusBarView pill(RecordingState::enhancing, 0, true, [] {});
        pill.markFailed();
        pill.setRecordingState(RecordingState::pasting);
        pill.setRecordingState(RecordingState::idle);
        ok &= save(pill, out / "pill-enhance-failed.png");
    }
    return ok ? 0 : 1;
}
