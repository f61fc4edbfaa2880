#pragma once

#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Murmly/Core/TranscriptionResult.hpp"

#include <QObject>

#include <memory>
#include <string>

namespace persistence {
class ModelContext;
}

namespace murmly {

// Hands out the context that dictations are stored into (the history container's main context)
// and tells the interface when the stored records change. Lives on the GUI thread. The context
// must outlive the service, or be replaced with none first.
class HistoryService : public QObject {
    Q_OBJECT

public:
    explicit HistoryService(QObject* parent = nullptr);
    ~HistoryService() override;

    persistence::ModelContext* modelContext() const noexcept { return modelContext_; }
    // modelContextChanged only when the context differs from the current one.
    void setModelContext(persistence::ModelContext* context);

    // Stores one pasted dictation: the enhanced text is kept only when the pasted text differs
    // from the raw transcript. Without a context nothing is stored and none is returned. A failed
    // save throws persistence::PersistenceError; the record then stays staged in the context and
    // the next save writes it.
    std::shared_ptr<TranscriptionRecord> store(const TranscriptionResult& result, const std::string& pastedText);

signals:
    void modelContextChanged();
    // After every save of the context that inserted or deleted records.
    void recordsChanged();

private:
    persistence::ModelContext* modelContext_ = nullptr;
    int observerToken_ = 0;
};

}  // namespace murmly
