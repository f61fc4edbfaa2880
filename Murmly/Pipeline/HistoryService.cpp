#include "Murmly/Pipeline/HistoryService.hpp"

#include "Murmly/Pipeline/SerialWorker.hpp"
#include "Platform/Persistence/Database.hpp"
#include "Platform/Persistence/ModelContainer.hpp"
#include "Platform/Persistence/ModelContext.hpp"
#include "Platform/Persistence/PersistenceError.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <QMetaObject>

#include <algorithm>
#include <thread>

namespace murmly {
namespace {

const sonaric::AppLogger& logger() {
    static const sonaric::AppLogger instance{"History"};
    return instance;
}

}  // namespace

// The worker's own connection to the history file, opened at its first save and kept while the
// file stays the same. Used on the worker thread only.
struct HistoryService::Writer {
    std::unique_ptr<persistence::ModelContainer> container;

    // Writes the records in one transaction, or none of them; throws PersistenceError.
    void write(const std::filesystem::path& path, const std::vector<std::shared_ptr<TranscriptionRecord>>& records) {
        persistence::ModelContext context(open(path));
        for (const auto& record : records) context.insert(record);
        context.save();
    }

    // Deletes the records' rows in one transaction, or none of them; throws PersistenceError.
    void remove(const std::filesystem::path& path, const std::vector<std::shared_ptr<TranscriptionRecord>>& records) {
        persistence::ModelContext context(open(path));
        for (const auto& record : records) {
            context.registerFetched(record);
            context.remove(record);
        }
        context.save();
    }

private:
    persistence::Database& open(const std::filesystem::path& path) {
        if (!container || container->path() != path) {
            container.reset();
            container = std::make_unique<persistence::ModelContainer>(path, TranscriptionRecord::schema());
        }
        return container->mainContext().database();
    }
};

HistoryService::HistoryService(QObject* parent)
    : QObject(parent), writer_(std::make_shared<Writer>()), worker_(std::make_unique<SerialWorker>()) {
    retryTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, &HistoryService::startSave);
}

HistoryService::~HistoryService() {
    if (modelContext_) modelContext_->removeChangeObserver(observerToken_);
}

void HistoryService::setModelContext(persistence::ModelContext* context) {
    if (context == modelContext_) return;
    if (modelContext_) modelContext_->removeChangeObserver(observerToken_);
    if (!pending_.empty()) {
        logger().error(std::to_string(pending_.size()) + " dictation(s) were not saved to the history they were meant for");
    }
    modelContext_ = context;
    ++generation_;
    pending_.clear();
    saving_ = false;
    failing_ = false;
    retryTimer_.stop();
    retryDelay_ = firstRetryDelay;
    if (modelContext_) observerToken_ = modelContext_->addChangeObserver([this] { emit recordsChanged(); });
    emit modelContextChanged();
}

std::shared_ptr<TranscriptionRecord> HistoryService::store(const TranscriptionResult& result, const std::string& pastedText) {
    if (!modelContext_) return nullptr;
    std::optional<std::string> enhancedText;
    if (pastedText != result.text) enhancedText = pastedText;
    auto record = TranscriptionRecord::make(result, std::move(enhancedText));
    pending_.push_back(record);
    // While retries are pending the next one writes this record too: saving now would only wait
    // for the same lock again.
    if (!retryTimer_.isActive()) startSave();
    return record;
}

bool HistoryService::prepareForWriting(Outcome& failure) {
    if (modelContext_->database().access() == persistence::Database::Access::readWrite) return true;
    // A history that could only be read at start. Only after a failed start, and such an open
    // fails fast (a permission, a full disk).
    try {
        modelContext_->prepareForWriting();
        return true;
    } catch (const persistence::PersistenceError& error) {
        failure = {generation_, 0, error.detail(), error.description()};
        return false;
    }
}

void HistoryService::startSave() {
    if (saving_ || pending_.empty() || !modelContext_) return;
    if (Outcome failure; !prepareForWriting(failure)) {
        handle(failure);
        return;
    }
    saving_ = true;
    // Copies: the worker's context marks its own objects stored, never the ones the interface holds.
    std::vector<std::shared_ptr<TranscriptionRecord>> copies;
    copies.reserve(pending_.size());
    for (const auto& record : pending_) copies.push_back(std::make_shared<TranscriptionRecord>(*record));
    worker_->post([this, writer = writer_, exchange = exchange_, generation = generation_,
                   path = modelContext_->database().path(), copies = std::move(copies)](std::stop_token) {
        Outcome outcome{generation, 0, std::nullopt, {}};
        try {
            writer->write(path, copies);
            outcome.written = copies.size();
        } catch (const persistence::PersistenceError& error) {
            outcome.failure = error.detail();
            outcome.description = error.description();
        } catch (const std::exception& error) {
            outcome.failure = error.what();
            outcome.description = error.what();
        }
        {
            std::lock_guard lock(exchange->mutex);
            exchange->outcomes.push_back(std::move(outcome));
        }
        exchange->answered.notify_all();
        // The worker is stopped before the service goes, so `this` is alive here.
        QMetaObject::invokeMethod(this, &HistoryService::collect, Qt::QueuedConnection);
    });
}

void HistoryService::collect() {
    std::deque<Outcome> outcomes;
    {
        std::lock_guard lock(exchange_->mutex);
        outcomes.swap(exchange_->outcomes);
    }
    for (const Outcome& outcome : outcomes) handle(outcome);
}

void HistoryService::handle(const Outcome& outcome) {
    if (outcome.generation != generation_) return;  // about a context given up since
    saving_ = false;
    if (outcome.failure) {
        if (!failing_) {
            failing_ = true;
            logger().warning("dictations are kept for a later save: " + outcome.description);
            emit saveFailed(QString::fromStdString(*outcome.failure));
        }
        retryTimer_.start(retryDelay_);
        retryDelay_ = std::min(retryDelay_ * 2, longestRetryDelay);
        return;
    }
    const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(std::min(outcome.written, pending_.size()));
    const std::vector<std::shared_ptr<persistence::PersistentModel>> written(pending_.begin(), end);
    pending_.erase(pending_.begin(), end);
    retryTimer_.stop();
    retryDelay_ = firstRetryDelay;
    // Observers (this service among them) are told here.
    modelContext_->adoptSavedElsewhere(written);
    if (failing_) {
        failing_ = false;
        logger().notice("the dictations that waited are saved");
        emit saved();
    }
    startSave();  // what was stored meanwhile
}

void HistoryService::remove(std::vector<std::shared_ptr<TranscriptionRecord>> records) {
    if (!modelContext_ || records.empty()) return;
    if (Outcome failure; !prepareForWriting(failure)) {
        removed(generation_, {}, failure.failure);
        return;
    }
    std::vector<std::shared_ptr<TranscriptionRecord>> copies;
    copies.reserve(records.size());
    for (const auto& record : records) copies.push_back(std::make_shared<TranscriptionRecord>(*record));
    std::vector<std::shared_ptr<persistence::PersistentModel>> originals(records.begin(), records.end());
    worker_->post([this, writer = writer_, generation = generation_, path = modelContext_->database().path(),
                   copies = std::move(copies), originals = std::move(originals)](std::stop_token) mutable {
        std::optional<std::string> failure;
        try {
            writer->remove(path, copies);
        } catch (const persistence::PersistenceError& error) {
            failure = error.detail();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // The worker is stopped before the service goes, so `this` is alive here.
        QMetaObject::invokeMethod(
            this,
            [this, generation, originals = std::move(originals), failure = std::move(failure)] {
                removed(generation, originals, failure);
            },
            Qt::QueuedConnection);
    });
}

void HistoryService::removed(std::uint64_t generation,
                             const std::vector<std::shared_ptr<persistence::PersistentModel>>& records,
                             const std::optional<std::string>& failure) {
    if (generation != generation_ || !modelContext_) return;  // about a context given up since
    if (failure) {
        logger().warning("dictations were not deleted from the history: " + *failure);
        emit deleteFailed(QString::fromStdString(*failure));
        return;
    }
    // Observers (the history window among them) are told here.
    modelContext_->adoptDeletedElsewhere(records);
}

bool HistoryService::flush(std::chrono::milliseconds limit) {
    if (pending_.empty()) return true;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    for (std::chrono::milliseconds pause{100};;) {
        retryTimer_.stop();
        startSave();
        {
            std::unique_lock lock(exchange_->mutex);
            exchange_->answered.wait_until(lock, deadline, [this] { return !exchange_->outcomes.empty(); });
        }
        collect();
        if (pending_.empty()) return true;
        if (saving_) {
            if (Clock::now() >= deadline) break;
            continue;  // written in part, or the answer to an earlier save: wait for this one
        }
        if (Clock::now() + pause >= deadline) break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
    retryTimer_.stop();
    return false;
}

}  // namespace murmly
