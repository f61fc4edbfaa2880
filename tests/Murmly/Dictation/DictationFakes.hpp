#pragma once

// Stand-ins for the orchestrator's tests: a scripted engine, and a recording of what the
// orchestrator asked of the capture and the paster.
#include "Murmly/Engines/STTEngine.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Pipeline/DictationOrchestrator.hpp"
#include "Murmly/Pipeline/HistoryService.hpp"
#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"
#include "Platform/Persistence/ModelContainer.hpp"
#include "Murmly/Views/StatusPill/StatusBarPanel.hpp"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace murmly::test {

class ScriptedEngine final : public STTEngine {
public:
    ScriptedEngine(std::string name, STTEngineType type) : name_(std::move(name)), type_(type) {}
    std::string name() const override { return name_; }
    STTEngineType engineType() const override { return type_; }
    bool isModelLoaded() override { return loaded; }
    void loadModel(const std::string& id) override {
        ++loads;
        if (loadError) std::rethrow_exception(loadError);
        loaded = true;
    }
    TranscriptionResult transcribe(const std::vector<float>& samples, const std::string& language) override {
        {
            std::lock_guard lock(mutex);
            languages.push_back(language);
            sampleCounts.push_back(samples.size());
        }
        if (hold) hold();
        if (transcribeError) std::rethrow_exception(transcribeError);
        return {text, language == "auto" ? "en" : language, 0.01, samples.size() / 16000.0, name_,
                std::chrono::system_clock::now()};
    }

    std::atomic<bool> loaded{true};
    std::atomic<int> loads{0};
    std::exception_ptr loadError;
    std::exception_ptr transcribeError;
    std::string text = "hello world";
    std::function<void()> hold;  // runs inside transcribe, on the worker
    std::mutex mutex;
    std::vector<std::string> languages;
    std::vector<std::size_t> sampleCounts;

private:
    std::string name_;
    STTEngineType type_;
};

// A database file of the test's own, removed with the files SQLite keeps beside it (its write-ahead
// log and shared memory) once the database is closed: declared before what holds it open.
struct RemovedDatabase {
    std::filesystem::path path;
    ~RemovedDatabase() {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            std::error_code ignored;
            std::filesystem::remove(path.string() + suffix, ignored);
        }
    }
};

// What a dictation test stands on: a history store of the test's own (removed at the end) and a
// registry of two scripted engines.
struct ScriptedRoad {
    std::filesystem::path storePath = std::filesystem::temp_directory_path() /
                                      ("dictation-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".sqlite");
    RemovedDatabase removed{storePath};
    persistence::ModelContainer container{storePath, TranscriptionRecord::schema()};
    HistoryService history;
    std::shared_ptr<ScriptedEngine> parakeet = std::make_shared<ScriptedEngine>("Parakeet", STTEngineType::parakeet);
    std::shared_ptr<ScriptedEngine> whisper = std::make_shared<ScriptedEngine>("Whisper", STTEngineType::whisper);
    STTEngineRegistry registry{parakeet, whisper, foundation::UserDefaults::standard()};

    ScriptedRoad() { history.setModelContext(&container.mainContext()); }
    ~ScriptedRoad() { history.setModelContext(nullptr); }
    // The stored records, once the history's worker has written what waits.
    std::vector<std::shared_ptr<TranscriptionRecord>> stored() {
        history.flush(std::chrono::seconds(10));
        return TranscriptionRecord::fetch(container.mainContext());
    }
    std::size_t storedCount() { return stored().size(); }
};

// The desktop's services over the process's shortcuts and settings, as the application hands them.
inline DictationOrchestrator::Services desktopServices() {
    return DictationOrchestrator::standardServices(hotkeys::GlobalHotkeys::shared(), foundation::UserDefaults::standard());
}

// Seams that show the application's status pill, and nothing else replaced.
inline DictationOrchestrator::Seams withPill() {
    DictationOrchestrator::Seams seams;
    seams.makeStatusPanel = [] { return std::make_unique<StatusBarPanel>(); };
    return seams;
}

// The pill the orchestrator shows, or null before its first showing.
inline StatusBarPanel* pillOf(const DictationOrchestrator& orchestrator) {
    return static_cast<StatusBarPanel*>(orchestrator.statusPanel());
}

// What the orchestrator did with the microphone and the clipboard.
struct DesktopRecord {
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::exception_ptr startError;
    std::vector<float> samples = std::vector<float>(16000, 0.1f);
    std::exception_ptr pasteError;
    std::mutex mutex;
    std::vector<std::string> pasted;

    DictationOrchestrator::Seams seams() {
        return {[this] {
                    ++starts;
                    if (startError) std::rethrow_exception(startError);
                },
                [this] {
                    ++stops;
                    return samples;
                },
                [this](const std::string& text, bool, std::stop_token) {
                    {
                        std::lock_guard lock(mutex);
                        pasted.push_back(text);
                    }
                    if (pasteError) std::rethrow_exception(pasteError);
                },
                withPill().makeStatusPanel};
    }
    std::vector<std::string> pastedTexts() {
        std::lock_guard lock(mutex);
        return pasted;
    }
};

inline bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

}  // namespace murmly::test
