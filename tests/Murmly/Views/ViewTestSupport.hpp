#pragma once

#include "Murmly/Engines/STTEngine.hpp"
#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Platform/Persistence/ModelContainer.hpp"
#include "Platform/SoftwareUpdate/UserDriver.hpp"

#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace murmly::test {

// An engine with a model that is always loaded and hears nothing.
class SilentEngine : public STTEngine {
public:
    std::string name() const override { return "Fake"; }
    STTEngineType engineType() const override { return STTEngineType::parakeet; }
    bool isModelLoaded() override { return true; }
    void loadModel(const std::string&) override {}
    TranscriptionResult transcribe(const std::vector<float>&, const std::string&) override { return {}; }
};

// An update driver that shows nothing.
class NoUpdateDriver : public softwareupdate::UserDriver {
    void showUpdateFound(const softwareupdate::UpdateItem&, const std::string&) override {}
    void showUpToDate(const softwareupdate::UpdateItem&, const std::string&) override {}
    void showUpdateError(const softwareupdate::UpdateError&) override {}
};

// A history store in a folder of its own, removed with it.
class TemporaryHistoryStore {
public:
    TemporaryHistoryStore();
    ~TemporaryHistoryStore();

    persistence::ModelContext& context() { return container_->mainContext(); }
    std::filesystem::path path() const { return folder_ / "history.sqlite"; }
    // Stores a record dictated `minutesAgo` minutes before `now()`.
    std::shared_ptr<TranscriptionRecord> add(const std::string& text, std::optional<std::string> enhancedText,
                                             int minutesAgo, double audioDuration = 3.5,
                                             double transcriptionDuration = 0.25);
    static std::chrono::system_clock::time_point now();

private:
    std::filesystem::path folder_;
    std::unique_ptr<persistence::ModelContainer> container_;
};

// The texts of the visible labels below `root`, in no particular order.
QStringList visibleLabelTexts(const QWidget& root);
// The first label below `root` whose text is `text`, or null.
QLabel* findLabel(const QWidget& root, const QString& text);

}  // namespace murmly::test
