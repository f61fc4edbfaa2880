#pragma once

#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Diarizer/Speaker.hpp"
#include "Sonaric/Diarizer/SpeakerDatabaseStatistics.hpp"
#include "Sonaric/Diarizer/SpeakerInitializationMode.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace sonaric {

/// The online diarizer's speaker database: speakers by identifier, matched by cosine distance.
/// New speakers are numbered 1, 2, 3 ... as decimal text.
///
/// Any thread may call any operation. Reads run side by side; a change runs alone and waits for
/// the reads before it. Predicates handed in run inside the lock and must not call the manager.
/// The four settings are not guarded: change them only while no other thread uses the manager.
/// The Speaker objects handed out are the live ones; read their fields only while no other
/// thread changes the database.
class SpeakerManager {
public:
    static constexpr std::size_t embeddingSize = 256;
    using SpeakerPtr = std::shared_ptr<Speaker>;
    using Predicate = std::function<bool(const Speaker&)>;

    SpeakerManager(float speakerThreshold = 0.65f, float embeddingThreshold = 0.45f, float minSpeechDuration = 1.0f,
                   float minEmbeddingUpdateDuration = 2.0f);
    virtual ~SpeakerManager() = default;
    SpeakerManager(const SpeakerManager&) = delete;
    SpeakerManager& operator=(const SpeakerManager&) = delete;

    float speakerThreshold;
    float embeddingThreshold;
    float minSpeechDuration;
    /// Held only; nothing reads it.
    float minEmbeddingUpdateDuration;

    /// Loads known speakers (the given objects themselves). Speakers without 256 values are
    /// skipped; the counter then continues after the highest numeric identifier present.
    virtual void initializeKnownSpeakers(const std::vector<SpeakerPtr>& speakers, SpeakerInitializationMode mode,
                                         bool preserveIfPermanent);
    /// The matching speaker (updated), a new one, or nothing (a wrong size, too little speech).
    virtual SpeakerPtr assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                     std::optional<float> speakerThreshold = std::nullopt);
    /// The closest speaker at or below the threshold, else nothing and +infinity.
    virtual std::pair<std::optional<std::string>, float> findSpeaker(const std::vector<float>& embedding,
                                                                     std::optional<float> speakerThreshold = std::nullopt);
    /// Every speaker at or below the threshold, closest first.
    virtual std::vector<std::pair<std::string, float>> findMatchingSpeakers(
        const std::vector<float>& embedding, std::optional<float> speakerThreshold = std::nullopt);
    virtual std::vector<std::string> speakerIds(const Predicate& where);

    // Maintenance.
    virtual void markSpeakerAsPermanent(const std::string& id);
    virtual void revokePermanence(const std::string& id);
    virtual void mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                              const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);
    /// Pairs (merge away, keep) of speakers closer than the threshold.
    virtual std::vector<std::pair<std::string, std::string>> findMergeablePairs(
        std::optional<float> speakerThreshold = std::nullopt, bool excludeIfBothPermanent = true);
    virtual void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
    virtual void removeSpeakersInactive(std::chrono::system_clock::time_point since, bool keepIfPermanent = true);
    virtual void removeSpeakersInactive(double forSeconds, bool keepIfPermanent = true);
    virtual void removeSpeakers(const Predicate& where, bool keepIfPermanent);
    virtual void removeSpeakers(const Predicate& where);

    virtual bool hasSpeaker(const std::string& id);

    virtual std::size_t speakerCount();
    /// All identifiers sorted as text (10 before 2).
    virtual std::vector<std::string> speakerIds();
    virtual std::vector<std::string> permanentSpeakerIds();
    virtual std::map<std::string, SpeakerPtr> getAllSpeakers();
    virtual std::vector<SpeakerPtr> getSpeakerList();
    virtual SpeakerPtr getSpeaker(const std::string& id);
    /// Takes the record's values; the object itself is never stored.
    virtual void upsertSpeaker(const Speaker& speaker);
    virtual void upsertSpeaker(const std::string& id, const std::vector<float>& currentEmbedding, float duration,
                               const std::vector<RawEmbedding>& rawEmbeddings, int updateCount,
                               std::optional<std::chrono::system_clock::time_point> createdAt,
                               std::optional<std::chrono::system_clock::time_point> updatedAt, bool isPermanent);
    virtual void reset(bool keepPermanentSpeakers = false);
    virtual void revokeAllPermanence();

    std::vector<std::string> sortedSpeakerIds();
    bool reassignSegment(foundation::Uuid segmentId, const std::string& fromId, const std::string& toId);
    SpeakerDatabaseStatistics globalStatistics();

    std::int64_t nextSpeakerId();
    std::int64_t highestSpeakerId();

protected:
    /// Steps of assignSpeaker. They take no lock of their own, so they are not public: only
    /// code already holding the write lock (assignSpeaker, or a subclass's own) may call them.
    virtual void updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding, float duration,
                                       float distance);
    virtual std::string createNewSpeaker(const std::vector<float>& embedding, const std::optional<std::string>& name,
                                         bool isPermanent, float duration, float distanceToClosest);
    /// For subclasses that add their own changes.
    std::shared_mutex& databaseLock() { return lock_; }

    const AppLogger logger;

private:
    // Callers hold the write lock.
    void resetLocked(bool keepPermanentSpeakers);
    void removeWhereLocked(const Predicate& where, bool keepIfPermanent, const std::string& reason);

    std::shared_mutex lock_;
    std::map<std::string, SpeakerPtr> speakerDatabase_;
    std::int64_t nextSpeakerId_ = 1;
    std::int64_t highestSpeakerId_ = 0;
};

}  // namespace sonaric
