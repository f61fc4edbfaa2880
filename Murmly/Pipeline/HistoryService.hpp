#pragma once

#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Murmly/Core/TranscriptionResult.hpp"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace persistence {
class ModelContext;
class PersistentModel;
}

namespace murmly {

class SerialWorker;

// Hands out the context that dictations are stored into (the history container's main context)
// and tells the interface when the stored records change. Lives on the GUI thread. The context
// must outlive the service, or be replaced with none first.
//
// Dictations are written by a worker thread of their own, one save after another and in the
// order they were stored, through a connection of its own to the same file: a save that waits
// for another program's lock, or for a slow disk, never holds up the interface. Once written,
// the records join the main context (as if it had fetched them) and its observers are told.
//
// A save that fails (another program holds the store's lock, the disk is full, the file cannot be
// written) loses nothing: the records wait in the service, `saveFailed` says why once, and the
// save is tried again after 1 s, then after twice as long each time up to a minute, until it
// goes through (`saved` then says so). `flush` writes what waits before the application ends.
//
// Deletes go the same way: on the worker, after the saves handed to it before them. The main
// context lets go of the deleted records (and its observers are told) only once they are gone
// from the file; a delete that fails is not tried again: `deleteFailed` says why, and the
// records stay as they are.
class HistoryService : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds firstRetryDelay{1000};
    static constexpr std::chrono::milliseconds longestRetryDelay{60000};

    explicit HistoryService(QObject* parent = nullptr);
    ~HistoryService() override;

    persistence::ModelContext* modelContext() const noexcept { return modelContext_; }
    // modelContextChanged only when the context differs from the current one. Records that still
    // wait for the old context's file are not written to the new one.
    void setModelContext(persistence::ModelContext* context);

    // Stores one pasted dictation: the enhanced text is kept only when the pasted text differs
    // from the raw transcript. Without a context nothing is stored and none is returned. Returns
    // at once; the record is written by the worker (see above).
    std::shared_ptr<TranscriptionRecord> store(const TranscriptionResult& result, const std::string& pastedText);

    // Deletes these stored records (of the main context) from the file; returns at once. Nothing
    // happens without a context.
    void remove(std::vector<std::shared_ptr<TranscriptionRecord>> records);

    // Whether records wait for a save that has not gone through (or is under way).
    bool hasUnsavedRecords() const { return !pending_.empty(); }
    // Whether saving fails now (between saveFailed and saved): dictations wait unsaved.
    bool isFailingToSave() const { return failing_; }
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
    // When a delete could not be done (another program's lock, a full disk...), with the reason.
    void deleteFailed(const QString& reason);

private:
    // What the worker answers for one save: how many of the first waiting records it wrote (all
    // or none), and why it failed.
    struct Outcome {
        std::uint64_t generation = 0;
        std::size_t written = 0;
        std::optional<std::string> failure;
        std::string description;
    };
    struct Writer;
    // Shared with the worker's jobs.
    struct Exchange {
        std::mutex mutex;
        std::condition_variable answered;
        std::deque<Outcome> outcomes;
    };

    // Hands what waits to the worker, unless a save is under way.
    void startSave();
    // Makes the main connection a writing one where the store could only be read at start (the
    // worker's own would otherwise share its read-only index); false, with why in `failure`, if
    // that failed.
    bool prepareForWriting(Outcome& failure);
    void removed(std::uint64_t generation, const std::vector<std::shared_ptr<persistence::PersistentModel>>& records,
                 const std::optional<std::string>& failure);
    // Takes in what the worker answered.
    void collect();
    void handle(const Outcome& outcome);

    persistence::ModelContext* modelContext_ = nullptr;
    int observerToken_ = 0;
    // Bumped with each context, so that answers about an earlier one are ignored.
    std::uint64_t generation_ = 0;
    std::vector<std::shared_ptr<TranscriptionRecord>> pending_;
    bool saving_ = false;
    QTimer retryTimer_;
    std::chrono::milliseconds retryDelay_ = firstRetryDelay;
    bool failing_ = false;
    std::shared_ptr<Exchange> exchange_ = std::make_shared<Exchange>();
    std::shared_ptr<Writer> writer_;
    // Last, so that it stops (and waits for the save under way) before the rest goes.
    std::unique_ptr<SerialWorker> worker_;
};

}  // namespace murmly
