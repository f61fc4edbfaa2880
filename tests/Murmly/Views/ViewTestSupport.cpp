#include "ViewTestSupport.hpp"

#include <unistd.h>

#include <atomic>

namespace murmly::test {

TemporaryHistoryStore::TemporaryHistoryStore() {
    static std::atomic<int> counter{0};
    folder_ = std::filesystem::temp_directory_path() /
              ("murmly-views-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    container_ = std::make_unique<persistence::ModelContainer>(folder_ / "history.sqlite", TranscriptionRecord::schema());
}

TemporaryHistoryStore::~TemporaryHistoryStore() {
    container_.reset();
    std::filesystem::remove_all(folder_);
}

std::chrono::system_clock::time_point TemporaryHistoryStore::now() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));
}

std::shared_ptr<TranscriptionRecord> TemporaryHistoryStore::add(const std::string& text,
                                                                std::optional<std::string> enhancedText,
                                                                int minutesAgo, double audioDuration,
                                                                double transcriptionDuration) {
    TranscriptionResult result{text, "en", transcriptionDuration, audioDuration, "Whisper",
                               now() - std::chrono::minutes(minutesAgo)};
    auto record = TranscriptionRecord::make(result, std::move(enhancedText));
    context().insert(record);
    context().save();
    return record;
}

QStringList visibleLabelTexts(const QWidget& root) {
    QStringList texts;
    for (auto* label : root.findChildren<QLabel*>()) {
        if (label->isVisibleTo(&root) && !label->text().isEmpty()) texts << label->text();
    }
    return texts;
}

QLabel* findLabel(const QWidget& root, const QString& text) {
    for (auto* label : root.findChildren<QLabel*>()) {
        if (label->text() == text) return label;
    }
    return nullptr;
}

}  // namespace murmly::test
