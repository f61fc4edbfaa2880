#pragma once

#include "Murmly/Core/MurmlyError.hpp"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

class QTimer;

namespace murmly {

class ModelManager;
class STTEngineRegistry;
struct STTModel;

// Whether the active engine's speech model can run, in the words every surface uses: the menu
// window's header and record button, the tray menu, onboarding and the dictation that is refused
// while no model can run. A download that failed for want of a connection is tried again now and
// then, so that the model arrives once the computer is online, as the interface promises.
// Lives on the GUI thread.
class ModelReadiness : public QObject {
    Q_OBJECT

public:
    enum class State { ready, downloading, failed, missing };

    // How often a download that could not reach the server is tried again.
    static constexpr int offlineRetryMs = 60'000;

    ModelReadiness(ModelManager& modelManager, STTEngineRegistry& registry, QObject* parent = nullptr);

    State state() const;
    bool isReady() const { return state() == State::ready; }
    // Whole percent of the download in progress (0 before the first report).
    int percent() const;
    // The header's word: "Ready", "Downloading…" or "No speech model".
    QString headerText() const;
    // One sentence a person can act on about the model while it is not ready; empty when ready.
    QString sentence() const;
    // The technical text behind a failure (for a "Show Details" disclosure); empty otherwise.
    QString details() const;
    // Why a dictation cannot start now, or nothing when it can.
    std::optional<MurmlyError> whyDictationCannotStart() const;
    // When the last download of the model was started by a retry, if one was.
    const QDateTime& lastAttempt() const { return lastAttempt_; }

    // Starts the download of the active engine's model unless it is present or already downloading.
    void downloadIfMissing();
    // Clears a failure and downloads again.
    void retry();

    // The plain sentence for a failed model download: a failure to reach the server says the model
    // comes once the computer is online; any other failure says so and keeps the rest for details.
    static QString downloadFailureSentence(const QString& error, std::int64_t sizeBytes);
    // A network failure to reach the server (no connection, no name resolution, a time-out).
    static bool isConnectionProblem(const QString& error);
    // "640 MB", "1.6 GB": sizes as the interface writes them.
    static QString byteCount(std::int64_t bytes);

signals:
    void changed();

private:
    const STTModel* activeModel() const;
    QString errorText() const;
    void followFailures();

    ModelManager& modelManager_;
    STTEngineRegistry& registry_;
    QTimer* offlineRetry_ = nullptr;
    QDateTime lastAttempt_;
};

}  // namespace murmly
