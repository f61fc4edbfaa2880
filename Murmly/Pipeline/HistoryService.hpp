#pragma once

#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Murmly/Core/TranscriptionResult.hpp"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>
#include <string>

namespace persistence {
class ModelContext;
}

namespace murmly {

// Hands out the context that dictations are stored into (the history container's main context)
// and tells the interface when the stored records change. Lives on the GUI thread. The context
// must outlive the service, or be replaced with none first.
//
// A save that fails (another program holds the store's lock, the disk is full, the file cannot be
// written) loses nothing: the records stay staged in the context, `saveFailed` says why once, and
// the save is tried again after 1 s, then after twice as long each time up to a minute, until
// it goes through (`saved` then says so). `flush` tries once more before the application ends.
class HistoryService : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds firstRetryDelay{1000};
    static constexpr std::chrono::milliseconds longestRetryDelay{60000};

    explicit HistoryService(QObject* parent = nullptr);
    ~HistoryService() override;

    persistence::ModelContext* modelContext() const noexcept { return modelContext_; }
    // modelContextChanged only when the context differs from the current one.
    void setModelContext(persistence::ModelContext* context);

    // Stores one pasted dictation: the enhanced text is kept only when the pasted text differs
    // from the raw transcript. Without a context nothing is stored and none is returned. A failed
    // save does not throw: the record stays staged and is written by a retry (see above).
    std::shared_ptr<TranscriptionRecord> store(const TranscriptionResult& result, const std::string& pastedText);

    // Whether records wait for a save that has not gone through.
    bool hasUnsavedRecords() const;
    // Saves what waits, trying again for up to `limit` (an attempt that waits for another
    // program's lock may end up to the store's busy timeout, 2 s, later), and returns whether
    // nothing waits any more. Blocks: for the end of the application, when nothing else is left.
    bool flush(std::chrono::milliseconds limit);

signals:
    void modelContextChanged();
    // After every save of the context that inserted or deleted records.
    void recordsChanged();
    // Once when saving starts to fail, with the reason; not again while the retries fail.
    void saveFailed(const QString& reason);
    // When a retry wrote what had waited since `saveFailed`.
    void saved();

private:
    // One attempt; on failure schedules the next retry.
    bool trySave();
    void retry();

    persistence::ModelContext* modelContext_ = nullptr;
    int observerToken_ = 0;
    QTimer retryTimer_;
    std::chrono::milliseconds retryDelay_ = firstRetryDelay;
    bool failing_ = false;
};

}  // namespace murmly
