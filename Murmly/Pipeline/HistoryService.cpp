#include "Murmly/Pipeline/HistoryService.hpp"

#include "Platform/Persistence/ModelContext.hpp"


namespace murmly {

HistoryService::HistoryService(QObject* parent) : QObject(parent) {}

HistoryService::~HistoryService() {
    if (modelContext_) modelContext_->removeChangeObserver(observerToken_);
}

void HistoryService::setModelContext(persistence::ModelContext* context) {
    if (context == modelContext_) return;
    if (modelContext_) modelContext_->removeChangeObserver(observerToken_);
    modelContext_ = context;
    if (modelContext_) {
        observerToken_ = modelContext_->addChangeObserver([this] { emit recordsChanged(); });
    }
    emit modelContextChanged();
}

std::shared_ptr<TranscriptionRecord> HistoryService::store(const TranscriptionResult& result, const std::string& pastedText) {
    if (!modelContext_) return nullptr;
    std::optional<std::string> enhancedText;
    if (pastedText != result.text) enhancedText = pastedText;
    auto record = TranscriptionRecord::make(result, std::move(enhancedText));
    modelContext_->insert(record);
    modelContext_->save();
    return record;
}

}  // namespace murmly
