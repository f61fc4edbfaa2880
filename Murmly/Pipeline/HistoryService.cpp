#include "Murmly/Pipeline/HistoryService.hpp"

#include "Platform/Persistence/ModelContext.hpp"
#include "Platform/Persistence/PersistenceError.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <algorithm>
#include <thread>

namespace murmly {
namespace {

const sonaric::AppLogger& logger() {
    static const sonaric::AppLogger instance{"History"};
    return instance;
}

}  // namespace

HistoryService::HistoryService(QObject* parent) : QObject(parent) {
    retryTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, &HistoryService::retry);
}

HistoryService::~HistoryService() {
    if (modelContext_) modelContext_->removeChangeObserver(observerToken_);
}

void HistoryService::setModelContext(persistence::ModelContext* context) {
    if (context == modelContext_) return;
    if (modelContext_) modelContext_->removeChangeObserver(observerToken_);
    modelContext_ = context;
    retryTimer_.stop();
    if (modelContext_) {
        observerToken_ = modelContext_->addChangeObserver([this] { emit recordsChanged(); });
        if (modelContext_->hasChanges()) retryTimer_.start(retryDelay_);
    }
    emit modelContextChanged();
}

std::shared_ptr<TranscriptionRecord> HistoryService::store(const TranscriptionResult& result, const std::string& pastedText) {
    if (!modelContext_) return nullptr;
    std::optional<std::string> enhancedText;
    if (pastedText != result.text) enhancedText = pastedText;
    auto record = TranscriptionRecord::make(result, std::move(enhancedText));
    modelContext_->insert(record);
    // While retries are pending the next one writes this record too: saving now would only wait
    // for the same lock again.
    if (!retryTimer_.isActive()) trySave();
    return record;
}

bool HistoryService::hasUnsavedRecords() const {
    return modelContext_ && modelContext_->hasChanges();
}

bool HistoryService::trySave() {
    try {
        modelContext_->save();
    } catch (const persistence::PersistenceError& error) {
        if (!failing_) {
            failing_ = true;
            logger().warning("dictations are kept for a later save: " + error.description());
            emit saveFailed(QString::fromStdString(error.detail()));
        }
        retryTimer_.start(retryDelay_);
        retryDelay_ = std::min(retryDelay_ * 2, longestRetryDelay);
        return false;
    }
    retryTimer_.stop();
    retryDelay_ = firstRetryDelay;
    if (failing_) {
        failing_ = false;
        logger().notice("the dictations that waited are saved");
        emit saved();
    }
    return true;
}

void HistoryService::retry() {
    if (modelContext_ && modelContext_->hasChanges()) trySave();
}

bool HistoryService::flush(std::chrono::milliseconds limit) {
    if (!hasUnsavedRecords()) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::chrono::milliseconds pause{100};; pause = std::min(pause * 2, std::chrono::milliseconds(1000))) {
        if (trySave()) return true;
        if (std::chrono::steady_clock::now() + pause >= deadline) break;
        std::this_thread::sleep_for(pause);
    }
    retryTimer_.stop();
    return false;
}

}  // namespace murmly
