#include "Sonaric/Diarizer/SpeakerManager.hpp"

#include "Sonaric/Diarizer/SpeakerUtilities.hpp"
#include "Sonaric/Support/StringUtils.hpp"
#include "Sonaric/Support/VectorMath.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

namespace sonaric {

namespace {

using Clock = std::chrono::system_clock;
constexpr float infinity = std::numeric_limits<float>::infinity();

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The number after `number`, or 1 after the largest: the counter starts again from the bottom
// (taken numbers are skipped) instead of overflowing.
std::int64_t numberAfter(std::int64_t number) { return number < std::numeric_limits<std::int64_t>::max() ? number + 1 : 1; }

}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold_, float embeddingThreshold_, float minSpeechDuration_,
                               float minEmbeddingUpdateDuration_)
    : speakerThreshold(speakerThreshold_),
      embeddingThreshold(embeddingThreshold_),
      minSpeechDuration(minSpeechDuration_),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration_),
      logger("SpeakerManager") {}

std::int64_t SpeakerManager::nextSpeakerId() {
    std::shared_lock read(lock_);
    return nextSpeakerId_;
}

std::int64_t SpeakerManager::highestSpeakerId() {
    std::shared_lock read(lock_);
    return highestSpeakerId_;
}

void SpeakerManager::initializeKnownSpeakers(const std::vector<SpeakerPtr>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
    std::unique_lock write(lock_);
    std::int64_t highest = 0;
    for (const auto& speaker : speakers) {
        if (!speaker) continue;
        const std::string& id = speaker->id();
        if (speaker->currentEmbedding.size() != embeddingSize) {
            logger.warning("Skipping speaker " + id + " - invalid embedding size: " +
                           std::to_string(speaker->currentEmbedding.size()));
            continue;
        }
        const auto existing = speakerDatabase_.find(id);
        if (existing != speakerDatabase_.end()) {
            const bool protectedSpeaker = existing->second->isPermanent && preserveIfPermanent;
            switch (mode) {
            case SpeakerInitializationMode::skip:
                logger.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
                continue;
            case SpeakerInitializationMode::reset:
            case SpeakerInitializationMode::overwrite:
                if (protectedSpeaker) {
                    logger.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
                    continue;
                }
                logger.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
                existing->second = speaker;
                break;
            case SpeakerInitializationMode::merge:
                if (protectedSpeaker) {
                    logger.warning("Failed to merge Speaker " + id + " into Speaker " + existing->second->id() +
                                   " because the existing speaker is permanent. Skipping");
                    continue;
                }
                logger.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
                existing->second->mergeWith(*speaker, speaker->name);
                break;
            }
        } else {
            speakerDatabase_[id] = speaker;
        }
        if (const auto number = Speaker::numericId(id)) highest = std::max(highest, *number);
        logger.info("Initialized known speaker: " + id + " with " + std::to_string(speaker->rawEmbeddings.size()) +
                    " raw embeddings");
    }
    highestSpeakerId_ = highest;
    nextSpeakerId_ = numberAfter(highest);
    logger.info("Initialized with " + std::to_string(speakerDatabase_.size()) + " known speakers, next ID will be: " +
                std::to_string(nextSpeakerId_));
}

SpeakerManager::SpeakerPtr SpeakerManager::assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                                         std::optional<float> threshold) {
    if (embedding.size() != embeddingSize) {
        logger.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return nullptr;
    }
    const std::vector<float> e = l2Normalize(embedding);
    const float thr = threshold.value_or(speakerThreshold);
    std::unique_lock write(lock_);
    SpeakerPtr best;
    float bestDistance = infinity;
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(e, speaker->currentEmbedding);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = speaker;
        }
    }
    if (best && bestDistance < thr) {
        updateExistingSpeaker(best->id(), e, speechDuration, bestDistance);
        return best;
    }
    if (speechDuration >= minSpeechDuration) {
        const std::string id = createNewSpeaker(e, std::nullopt, false, speechDuration, bestDistance);
        return speakerDatabase_.at(id);
    }
    logger.debug("Audio segment too short (" + StringUtils::decimalText(speechDuration) + "s) to create new speaker");
    return nullptr;
}

void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding, float duration,
                                           float distance) {
    const auto it = speakerDatabase_.find(speakerId);
    if (it == speakerDatabase_.end()) {
        logger.error("Speaker " + speakerId + " not found in database");
        return;
    }
    Speaker& speaker = *it->second;
    if (distance < embeddingThreshold) {
        float energy = 0.0f;
        for (float v : embedding) energy += v * v;
        if (energy > 0.01f) speaker.updateMainEmbedding(duration, embedding, foundation::Uuid::random(), 0.9f);
    } else {
        speaker.duration += duration;
        speaker.updatedAt = Clock::now();
    }
}

std::string SpeakerManager::createNewSpeaker(const std::vector<float>& embedding, const std::optional<std::string>& name,
                                             bool isPermanent, float duration, float distanceToClosest) {
    const std::vector<float> e = l2Normalize(embedding);
    // Loaded speakers may already hold the counter's number (known speakers set the counter from
    // their own batch only); never replace one.
    while (speakerDatabase_.count(std::to_string(nextSpeakerId_)) != 0) nextSpeakerId_ = numberAfter(nextSpeakerId_);
    const std::int64_t number = nextSpeakerId_;
    const std::string id = std::to_string(number);
    nextSpeakerId_ = numberAfter(number);
    highestSpeakerId_ = std::max(highestSpeakerId_, number);
    const auto now = Clock::now();
    auto speaker = std::make_shared<Speaker>(id, name.value_or("Speaker " + id), e, duration, now, now, isPermanent);
    speaker->addRawEmbedding(RawEmbedding(foundation::Uuid::random(), e, now));
    speakerDatabase_[id] = speaker;
    logger.info("Created new speaker " + id + " (distance to closest: " + StringUtils::decimalText(distanceToClosest) + ")");
    return id;
}

std::pair<std::optional<std::string>, float> SpeakerManager::findSpeaker(const std::vector<float>& embedding,
                                                                         std::optional<float> threshold) {
    const float thr = threshold.value_or(speakerThreshold);
    std::shared_lock read(lock_);
    const std::string* bestId = nullptr;
    float bestDistance = infinity;
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker->currentEmbedding);
        if (distance < bestDistance) {
            bestDistance = distance;
            bestId = &id;
        }
    }
    if (bestId && bestDistance <= thr) return {*bestId, bestDistance};
    return {std::nullopt, infinity};
}

std::vector<std::pair<std::string, float>> SpeakerManager::findMatchingSpeakers(const std::vector<float>& embedding,
                                                                                std::optional<float> threshold) {
    const float thr = threshold.value_or(speakerThreshold);
    std::vector<std::pair<std::string, float>> matches;
    {
        std::shared_lock read(lock_);
        for (const auto& [id, speaker] : speakerDatabase_) {
            const float distance = SpeakerUtilities::cosineDistance(embedding, speaker->currentEmbedding);
            if (distance <= thr) matches.emplace_back(id, distance);
        }
    }
    std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return matches;
}

std::vector<std::string> SpeakerManager::speakerIds(const Predicate& where) {
    std::shared_lock read(lock_);
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_) {
        if (where(*speaker)) ids.push_back(id);
    }
    return ids;
}

bool SpeakerManager::hasSpeaker(const std::string& id) {
    std::shared_lock read(lock_);
    return speakerDatabase_.count(id) != 0;
}

std::size_t SpeakerManager::speakerCount() {
    std::shared_lock read(lock_);
    return speakerDatabase_.size();
}

std::vector<std::string> SpeakerManager::speakerIds() { return sortedSpeakerIds(); }

std::vector<std::string> SpeakerManager::sortedSpeakerIds() {
    std::shared_lock read(lock_);
    std::vector<std::string> ids;
    for (const auto& entry : speakerDatabase_) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() {
    std::shared_lock read(lock_);
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_) {
        if (speaker->isPermanent) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::map<std::string, SpeakerManager::SpeakerPtr> SpeakerManager::getAllSpeakers() {
    std::shared_lock read(lock_);
    return speakerDatabase_;
}

std::vector<SpeakerManager::SpeakerPtr> SpeakerManager::getSpeakerList() {
    std::shared_lock read(lock_);
    std::vector<SpeakerPtr> list;
    for (const auto& entry : speakerDatabase_) list.push_back(entry.second);
    return list;
}

SpeakerManager::SpeakerPtr SpeakerManager::getSpeaker(const std::string& id) {
    std::shared_lock read(lock_);
    const auto it = speakerDatabase_.find(id);
    return it == speakerDatabase_.end() ? nullptr : it->second;
}

void SpeakerManager::upsertSpeaker(const Speaker& s) {
    upsertSpeaker(s.id(), s.currentEmbedding, s.duration, s.rawEmbeddings, s.updateCount, s.createdAt, s.updatedAt,
                  s.isPermanent);
}

void SpeakerManager::upsertSpeaker(const std::string& id, const std::vector<float>& currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, int updateCount,
                                   std::optional<Clock::time_point> createdAt, std::optional<Clock::time_point> updatedAt,
                                   bool isPermanent) {
    std::unique_lock write(lock_);
    const auto now = Clock::now();
    const auto it = speakerDatabase_.find(id);
    if (it != speakerDatabase_.end()) {
        Speaker& s = *it->second;
        s.currentEmbedding = currentEmbedding;
        s.duration = duration;
        s.rawEmbeddings = rawEmbeddings;
        s.updateCount = updateCount;
        s.updatedAt = updatedAt.value_or(now);
        s.isPermanent = s.isPermanent || isPermanent;
        logger.info("Updated existing speaker: " + id);
        return;
    }
    auto speaker = std::make_shared<Speaker>(id, std::nullopt, currentEmbedding, duration, createdAt.value_or(now),
                                             updatedAt.value_or(now), isPermanent);
    speaker->rawEmbeddings = rawEmbeddings;
    speaker->updateCount = updateCount;
    speakerDatabase_[id] = speaker;
    if (const auto number = Speaker::numericId(id)) {
        highestSpeakerId_ = std::max(highestSpeakerId_, *number);
        if (*number < std::numeric_limits<std::int64_t>::max()) nextSpeakerId_ = std::max(nextSpeakerId_, *number + 1);
    }
    logger.info("Inserted new speaker: " + id);
}

void SpeakerManager::reset(bool keepPermanentSpeakers) {
    std::unique_lock write(lock_);
    resetLocked(keepPermanentSpeakers);
}

void SpeakerManager::resetLocked(bool keepPermanentSpeakers) {
    if (keepPermanentSpeakers) {
        std::erase_if(speakerDatabase_, [](const auto& entry) { return !entry.second->isPermanent; });
        std::int64_t highest = 0;
        for (const auto& entry : speakerDatabase_) {
            if (const auto number = Speaker::numericId(entry.first)) highest = std::max(highest, *number);
        }
        highestSpeakerId_ = highest;
        nextSpeakerId_ = numberAfter(highest);
    } else {
        speakerDatabase_.clear();
        nextSpeakerId_ = 1;
        highestSpeakerId_ = 0;
    }
    logger.info("Speaker database reset");
}

// Maintenance ---------------------------------------------------------------------------------

void SpeakerManager::markSpeakerAsPermanent(const std::string& id) {
    std::unique_lock write(lock_);
    const auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) {
        logger.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger.info("Marking speaker " + id + " as permanent.");
    it->second->isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
    std::unique_lock write(lock_);
    const auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) {
        logger.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger.info("Revoking permanence from speaker " + id + ".");
    it->second->isPermanent = false;
}

void SpeakerManager::revokeAllPermanence() {
    std::unique_lock write(lock_);
    for (auto& entry : speakerDatabase_) entry.second->isPermanent = false;
}

void SpeakerManager::mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
    if (sourceId == destinationId) return;
    std::unique_lock write(lock_);
    const auto source = speakerDatabase_.find(sourceId);
    const auto destination = speakerDatabase_.find(destinationId);
    if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) return;
    if (stopIfPermanent && source->second->isPermanent) return;
    destination->second->mergeWith(*source->second, mergedName);
    speakerDatabase_.erase(source);
}

std::vector<std::pair<std::string, std::string>> SpeakerManager::findMergeablePairs(std::optional<float> threshold,
                                                                                    bool excludeIfBothPermanent) {
    std::shared_lock read(lock_);
    const float thr = threshold.value_or(speakerThreshold);
    std::vector<SpeakerPtr> speakers;
    for (const auto& entry : speakerDatabase_) speakers.push_back(entry.second);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        for (std::size_t j = i + 1; j < speakers.size(); ++j) {
            const Speaker& a = *speakers[i];
            const Speaker& b = *speakers[j];
            if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
                logger.info("findMergeablePairs: Skipping " + a.id() + " and " + b.id() + " as both are permanent");
                continue;
            }
            if (SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding) < thr) {
                if (b.isPermanent) {
                    pairs.emplace_back(a.id(), b.id());
                } else {
                    pairs.emplace_back(b.id(), a.id());
                }
            }
        }
    }
    return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    std::unique_lock write(lock_);
    const auto it = speakerDatabase_.find(id);
    if (keepIfPermanent && it != speakerDatabase_.end() && it->second->isPermanent) {
        logger.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (it == speakerDatabase_.end()) {
        logger.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    speakerDatabase_.erase(it);
    logger.info("Removing speaker: " + id);
}

void SpeakerManager::removeWhereLocked(const Predicate& where, bool keepIfPermanent, const std::string& reason) {
    for (auto it = speakerDatabase_.begin(); it != speakerDatabase_.end();) {
        if (where(*it->second) && !(keepIfPermanent && it->second->isPermanent)) {
            logger.info("Removing speaker " + it->first + reason);
            it = speakerDatabase_.erase(it);
        } else {
            ++it;
        }
    }
}

void SpeakerManager::removeSpeakersInactive(Clock::time_point since, bool keepIfPermanent) {
    std::unique_lock write(lock_);
    removeWhereLocked([since](const Speaker& s) { return s.updatedAt < since; }, keepIfPermanent, " due to inactivity");
}

void SpeakerManager::removeSpeakersInactive(double forSeconds, bool keepIfPermanent) {
    // Worked out in seconds and held within the clock's range: a span of centuries (or a
    // negative one) must not wrap the cutoff round to some other date. No span removes nothing.
    const double cutoff = std::chrono::duration<double>(Clock::now().time_since_epoch()).count() - forSeconds;
    if (std::isnan(cutoff)) return;
    constexpr double clockSeconds = 9.2233720368e9;  // 64-bit nanoseconds from 1970, slightly inside
    const Clock::time_point since = cutoff >= clockSeconds    ? Clock::time_point::max()
                                    : cutoff <= -clockSeconds ? Clock::time_point::min()
                                                              : Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                                                                    std::chrono::duration<double>(cutoff)));
    removeSpeakersInactive(since, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const Predicate& where, bool keepIfPermanent) {
    std::unique_lock write(lock_);
    removeWhereLocked(where, keepIfPermanent, " based on predicate");
}

void SpeakerManager::removeSpeakers(const Predicate& where) { removeSpeakers(where, true); }

bool SpeakerManager::reassignSegment(foundation::Uuid segmentId, const std::string& fromId, const std::string& toId) {
    std::unique_lock write(lock_);
    const auto from = speakerDatabase_.find(fromId);
    const auto to = speakerDatabase_.find(toId);
    if (from == speakerDatabase_.end() || to == speakerDatabase_.end()) {
        logger.warning("One or both speakers not found: from=" + fromId + ", to=" + toId);
        return false;
    }
    auto& history = from->second->rawEmbeddings;
    const auto it = std::find_if(history.begin(), history.end(), [&](const RawEmbedding& e) { return e.segmentId == segmentId; });
    if (it == history.end()) {
        logger.warning("Segment " + segmentId.toString() + " not found in speaker " + fromId);
        return false;
    }
    RawEmbedding entry = *it;
    history.erase(it);
    to->second->rawEmbeddings.push_back(std::move(entry));
    logger.info("\u2705 Reassigned segment " + segmentId.toString() + " from " + fromId + " to " + toId);
    return true;
}

SpeakerDatabaseStatistics SpeakerManager::globalStatistics() {
    std::shared_lock read(lock_);
    SpeakerDatabaseStatistics stats;
    if (speakerDatabase_.empty()) return stats;
    long long updates = 0;
    for (const auto& [id, s] : speakerDatabase_) {
        stats.totalDuration += s->duration;
        updates += s->updateCount;
        if (!s->rawEmbeddings.empty()) ++stats.speakersWithHistory;
    }
    stats.totalSpeakers = static_cast<int>(speakerDatabase_.size());
    const float average = static_cast<float>(updates) / static_cast<float>(stats.totalSpeakers) / 10.0f;
    logger.info("Global stats - Speakers: " + std::to_string(stats.totalSpeakers) + ", Duration: " +
                fixed(stats.totalDuration, 1) + "s, Avg confidence: " + fixed(average, 2) +
                ", With history: " + std::to_string(stats.speakersWithHistory));
    stats.averageConfidence = std::min(average, 1.0f);
    return stats;
}

}  // namespace sonaric
