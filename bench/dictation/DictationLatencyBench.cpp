// Latency of a whole dictation as the user feels it: from key-up of the push-to-talk shortcut
// (Alt+Space, released through XTEST) to the text arriving in the focused window of another
// program, for a dictation of 5 s, with the Parakeet engine over a full-size Parakeet-shaped model
// set (random weights, the real shapes). Everything between is the application's own road: the
// hotkey, the capture service stopping the microphone, the engine, the paste through the clipboard
// and Ctrl+V, and the history. Prints every dictation and the median.
//
// Needs a desktop with a sound server whose default source hears what is played (the test
// desktop's null-sink monitor does), XTEST, and paplay:
//   tools/with-desktop.sh build/bench/dictation/dictation_latency_bench [--runs N] [--layers N]
// Settings, history and models live in a temporary folder that is removed afterwards.
#include "bench/support/BenchClock.hpp"
#include "bench/support/ParakeetModelSet.hpp"
#include "bench/support/SpeechLikeAudio.hpp"
#include "tests/Murmly/Pipeline/DesktopTestSupport.hpp"

#include "Murmly/Engines/ModelManager.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/AudioBufferManager.hpp"
#include "Murmly/Pipeline/AudioCaptureService.hpp"
#include "Murmly/Pipeline/DictationOrchestrator.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/Pipeline/HistoryService.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Murmly/Views/StatusPill/StatusBarPanel.hpp"
#include "Platform/Compute/PreparedWeightsCache.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"
#include "Platform/Persistence/ModelContainer.hpp"
#include "Sonaric/Audio/AudioWAV.hpp"

#include <QApplication>
#include <QProcess>

#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using benchsupport::Clock;
using benchsupport::seconds;

constexpr double dictationSeconds = 5.0;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void require(bool condition, const std::string& what) {
    if (!condition) throw Failure(what);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    benchsupport::FastConformerDimensions dimensions;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--runs" && k + 1 < argc) runs = std::max(1, std::stoi(argv[++k]));
        else if (arg == "--layers" && k + 1 < argc) dimensions.layers = std::stol(argv[++k]);
        else if (arg == "--help") {
            std::printf("usage: dictation_latency_bench [--runs N] [--layers N] [--help]\n");
            return 0;
        } else {
            std::fprintf(stderr, "usage: dictation_latency_bench [--runs N] [--layers N] [--help]\n");
            return 2;
        }
    }

    // Nothing of the user's: settings, history and models below a folder of our own.
    const fs::path root = fs::temp_directory_path() / ("dictation-latency-bench-" + std::to_string(::getpid()));
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
        const fs::path folder = root / name;
        fs::create_directories(folder);
        ::setenv(name, folder.c_str(), 1);
    }
    QApplication application(argc, argv);
    int status = 0;
    try {
        using namespace murmly;
        const fs::path support = root / "XDG_DATA_HOME";
        auto start = Clock::now();
        benchsupport::writeParakeetModelSet(support / "Sonaric" / "Models" / ModelManager::parakeetFolderName, dimensions);
        std::printf("wrote the full-size Parakeet-shaped model set in %.1f s\n", seconds(start));
        std::fflush(stdout);

        const fs::path wav = root / "dictation.wav";
        const std::vector<float> speech = benchsupport::speechLikeAudio(dictationSeconds);
        const auto bytes = sonaric::AudioWAV::data(speech, 16000);
        std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));

        ModelManager models({support, std::nullopt});
        const auto registry = STTEngineRegistry::withStandardEngines(models, foundation::UserDefaults::standard());
        persistence::ModelContainer container(support / "Murmly" / "history.sqlite", TranscriptionRecord::schema());
        AppState appState;
        ErrorPresenter errors;
        HistoryService history;
        history.setModelContext(&container.mainContext());
        DictationOrchestrator::Seams seams;
        seams.makeStatusPanel = [] { return std::make_unique<StatusBarPanel>(); };  // as the application shows it
        DictationOrchestrator orchestrator(
            appState, errors, *registry,
            DictationOrchestrator::standardServices(hotkeys::GlobalHotkeys::shared(), foundation::UserDefaults::standard()),
            std::move(seams));
        orchestrator.configure(nullptr, &history);

        registry->setActiveEngineType(STTEngineType::parakeet);
        start = Clock::now();
        registry->loadActiveEngine();
        compute::PreparedWeightsCache::waitForWrites();  // the first load's files of prepared weights, before any timing
        std::printf("engine loaded in %.2f s, peak memory %.2f GB\n", seconds(start), benchsupport::peakMemoryGB());
        std::fflush(stdout);

        desktoptest::Keyboard keyboard;
        desktoptest::TextWindow window;
        require(window.waitReady(), "the text window did not get the focus");
        auto& capture = orchestrator.audioCaptureService();
        // When each stage began, to show where the time goes.
        std::map<RecordingState, Clock::time_point> stageStart;
        QObject::connect(&appState, &AppState::recordingStateChanged, &appState,
                         [&] { stageStart[appState.recordingState()] = Clock::now(); });
        auto since = [&](Clock::time_point from, RecordingState stage) {
            return std::chrono::duration<double>(stageStart[stage] - from).count();
        };
        std::vector<double> latencies;
        for (int run = 0; run <= runs; ++run) {  // the first dictation warms up and is not counted
            const QString before = window.text();
            keyboard.key(XK_Alt_L, true);
            keyboard.key(XK_space, true);
            require(desktoptest::waitUntil([&] { return appState.recordingState() == RecordingState::recording; }),
                    "the shortcut did not start a recording");
            require(desktoptest::waitUntil([&] { return capture.bufferManager().count() > 0; }), "no audio arrived");
            const std::size_t captured = capture.bufferManager().count();
            QProcess player;
            player.start("paplay", {QString::fromStdString(wav.string())});
            require(desktoptest::waitUntil([&] { return capture.bufferManager().count() >= captured + speech.size(); }),
                    "the dictation's audio was not captured");
            player.waitForFinished(5000);

            stageStart.clear();
            const auto keyUp = Clock::now();
            keyboard.key(XK_space, false);
            keyboard.key(XK_Alt_L, false);
            require(desktoptest::waitUntil([&] { return window.text() != before || errors.showingError(); }),
                    "nothing was pasted");
            const double latency = seconds(keyUp);
            const double transcribing = since(keyUp, RecordingState::transcribing);
            const double pasting = since(keyUp, RecordingState::pasting);
            require(!errors.showingError(),
                    "the dictation failed: " + (errors.currentError() ? errors.currentError()->description() : ""));
            require(desktoptest::waitUntil([&] { return appState.recordingState() == RecordingState::idle; }),
                    "the dictation did not end");
            const std::size_t characters = static_cast<std::size_t>(window.text().size() - before.size());
            if (run == 0) {
                std::printf("warm-up dictation: key-up to text pasted %.3f s\n", latency);
            } else {
                latencies.push_back(latency);
                std::printf("dictation %d: key-up to text pasted %.3f s (%zu characters; transcribing from %.3f s, "
                            "pasting from %.3f s)\n",
                            run, latency, characters, transcribing, pasting);
            }
            std::fflush(stdout);
            // Let the clipboard come back before the next dictation.
            desktoptest::waitUntil([] { return false; }, std::chrono::milliseconds(500));
        }
        std::printf("key-up to text pasted for a %.0f s dictation: median %.3f s, max %.3f s over %d dictations "
                    "(goal <= 0.5 s); peak memory %.2f GB\n",
                    dictationSeconds, median(latencies), *std::max_element(latencies.begin(), latencies.end()), runs,
                    benchsupport::peakMemoryGB());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "dictation_latency_bench: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return status;
}
