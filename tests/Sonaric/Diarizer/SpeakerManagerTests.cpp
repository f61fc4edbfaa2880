// The speaker database: assignment, known speakers, upserts, resets, queries, maintenance, and
// concurrent readers with one writer.

#include "Sonaric/Diarizer/SpeakerManager.hpp"
#include "Sonaric/Support/VectorMath.hpp"
#include "tests/support/ModelStoreTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <thread>

namespace sonaric {
namespace {

using Clock = std::chrono::system_clock;

/// A 256-value embedding pointing mostly along `axis`, with `lean` of `other` mixed in.
std::vector<float> voice(std::size_t axis, float lean = 0, std::size_t other = 255) {
    std::vector<float> v(256, 0.0f);
    v[axis] = 1.0f;
    v[other] += lean;
    return v;
}

/// An embedding at cosine distance `d` from voice(0).
std::vector<float> atDistance(float d) {
    std::vector<float> v(256, 0.0f);
    v[0] = 1.0f - d;
    v[1] = std::sqrt(1.0f - v[0] * v[0]);
    return v;
}

std::shared_ptr<Speaker> known(const std::string& id, std::vector<float> embedding = voice(3), bool permanent = false) {
    return std::make_shared<Speaker>(id, std::nullopt, embedding, 1.0f, std::nullopt, std::nullopt, permanent);
}

SpeakerManager database() { return SpeakerManager(0.84f, 0.56f, 1.0f, 2.0f); }

TEST(SpeakerManagerTest, CreatesAndNumbersSpeakers) {
    auto db = database();
    test::LogCapture log;
    const auto first = db.assignSpeaker(voice(0), 2.0f);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id(), "1");
    EXPECT_EQ(first->name, "Speaker 1");
    EXPECT_EQ(first->rawEmbeddings.size(), 1u);
    EXPECT_TRUE(log.contains("SpeakerManager: Created new speaker 1 (distance to closest: inf)"));
    EXPECT_EQ(db.assignSpeaker(voice(1), 2.0f)->id(), "2");
    EXPECT_EQ(db.getSpeaker("1"), first);   // the live object, not a copy
}

TEST(SpeakerManagerTest, MatchingUpdatesOrOnlyCredits) {
    auto db = database();
    const auto s = db.assignSpeaker(voice(0), 2.0f);
    // Distance about 0: assigned and folded in.
    EXPECT_EQ(db.assignSpeaker(voice(0), 3.0f), s);
    EXPECT_EQ(s->rawEmbeddings.size(), 2u);
    EXPECT_FLOAT_EQ(s->duration, 5.0f);
    EXPECT_EQ(s->updateCount, 2);
    // Distance 0.7: assigned, credited with the time, embedding and history untouched.
    const auto main = s->currentEmbedding;
    const auto stamp = s->updatedAt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(db.assignSpeaker(atDistance(0.7f), 1.0f), s);
    EXPECT_FLOAT_EQ(s->duration, 6.0f);
    EXPECT_GT(s->updatedAt, stamp);
    EXPECT_EQ(s->currentEmbedding, main);
    EXPECT_EQ(s->rawEmbeddings.size(), 2u);
    EXPECT_EQ(s->updateCount, 2);
}

TEST(SpeakerManagerTest, RefusalsLeaveTheDatabaseUnchanged) {
    auto db = database();
    db.assignSpeaker(voice(0), 2.0f);
    const auto before = db.getSpeaker("1")->toJson();
    test::LogCapture log;
    EXPECT_EQ(db.assignSpeaker(atDistance(0.9f), 0.5f), nullptr);
    EXPECT_EQ(db.assignSpeaker(std::vector<float>(255, 1.0f), 5.0f), nullptr);
    EXPECT_TRUE(log.contains("SpeakerManager: Invalid embedding size: 255"));
    EXPECT_EQ(db.speakerCount(), 1u);
    EXPECT_EQ(db.getSpeaker("1")->toJson(), before);
    EXPECT_EQ(db.nextSpeakerId(), 2);
}

TEST(SpeakerManagerTest, ThresholdIsInclusiveForFindButNotForAssign) {
    auto db = database();
    db.assignSpeaker(voice(0), 2.0f);
    const auto probe = atDistance(0.5f);
    const float exact = db.findMatchingSpeakers(probe, 2.0f).at(0).second;
    EXPECT_EQ(db.findSpeaker(probe, exact).first, std::optional<std::string>("1"));
    EXPECT_EQ(db.findSpeaker(probe, exact - 1e-3f).second, std::numeric_limits<float>::infinity());
    EXPECT_EQ(db.assignSpeaker(probe, 2.0f, exact)->id(), "2");

    // Sorted by distance.
    const auto matches = db.findMatchingSpeakers(voice(0), 2.0f);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].first, "1");
}

TEST(SpeakerManagerTest, AllZeroEmbeddingFoundsASpeakerWithoutHistory) {
    auto db = database();
    db.assignSpeaker(voice(0), 2.0f);
    const auto silent = db.assignSpeaker(std::vector<float>(256, 0.0f), 2.0f);
    ASSERT_NE(silent, nullptr);
    EXPECT_EQ(silent->id(), "2");
    EXPECT_TRUE(silent->rawEmbeddings.empty());
}

TEST(SpeakerManagerTest, KnownSpeakersSetTheCounterAndRespectModes) {
    auto db = database();
    test::LogCapture log;
    db.initializeKnownSpeakers({known("3"), known("alice"), known("7"), known("bad", std::vector<float>(10, 1.0f))},
                               SpeakerInitializationMode::merge, true);
    EXPECT_EQ(db.nextSpeakerId(), 8);
    EXPECT_TRUE(log.contains("SpeakerManager: Skipping speaker bad - invalid embedding size: 10"));
    EXPECT_EQ(log.lines().back(), "SpeakerManager: Initialized with 3 known speakers, next ID will be: 8");

    // skip: the stored speaker stays and a warning names it.
    const auto stored = db.getSpeaker("3");
    db.initializeKnownSpeakers({known("3", voice(9))}, SpeakerInitializationMode::skip, true);
    EXPECT_EQ(db.getSpeaker("3"), stored);
    EXPECT_TRUE(log.contains("SpeakerManager: Speaker 3 is already initialized. Skipping new speaker."));
    // The counter fell to 1 (no number accepted), but creation never replaces speaker 3 or 7.
    EXPECT_EQ(db.nextSpeakerId(), 1);
    for (int k = 0; k < 4; ++k) db.assignSpeaker(voice(20 + static_cast<std::size_t>(k)), 2.0f);
    EXPECT_EQ(db.getSpeaker("3"), stored);
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"1", "2", "3", "4", "5", "7", "alice"}));

    // overwrite replaces unless permanent; merge folds in.
    db.markSpeakerAsPermanent("7");
    const auto replacement = known("3", voice(9));
    db.initializeKnownSpeakers({replacement, known("7", voice(9))}, SpeakerInitializationMode::overwrite, true);
    EXPECT_EQ(db.getSpeaker("3"), replacement);
    EXPECT_TRUE(log.contains("SpeakerManager: Failed to overwrite Speaker 7 because it is permanent. Skipping"));
    db.initializeKnownSpeakers({known("alice", voice(9))}, SpeakerInitializationMode::merge, true);
    EXPECT_EQ(db.getSpeaker("alice")->updateCount, 2);

    // reset keeps the permanent ones when asked.
    db.initializeKnownSpeakers({known("12")}, SpeakerInitializationMode::reset, true);
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"12", "7"}));
    EXPECT_EQ(db.nextSpeakerId(), 13);
}

TEST(SpeakerManagerTest, UpsertsAndResets) {
    auto db = database();
    db.assignSpeaker(voice(0), 2.0f);
    db.assignSpeaker(voice(1), 2.0f);
    EXPECT_EQ(db.nextSpeakerId(), 3);
    db.upsertSpeaker("12", {3, 4}, 1.0f, {}, 5, std::nullopt, std::nullopt, false);
    EXPECT_EQ(db.nextSpeakerId(), 13);
    const auto inserted = db.getSpeaker("12");
    EXPECT_EQ(inserted->name, "12");
    EXPECT_EQ(inserted->currentEmbedding, (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(inserted->updateCount, 5);

    // An update takes the values as they stand and never clears permanence.
    db.markSpeakerAsPermanent("1");
    Speaker replacement("1", "Other", {3, 4}, 9.0f);
    replacement.updateCount = 7;
    db.upsertSpeaker(replacement);
    const auto one = db.getSpeaker("1");
    EXPECT_EQ(one->currentEmbedding, (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(one->name, "Speaker 1");
    EXPECT_FLOAT_EQ(one->duration, 9.0f);
    EXPECT_TRUE(one->isPermanent);
    EXPECT_NE(one.get(), &replacement);

    db.upsertSpeaker("5", voice(5), 1.0f, {}, 1, std::nullopt, std::nullopt, true);
    db.reset(true);
    EXPECT_EQ(db.permanentSpeakerIds(), (std::vector<std::string>{"1", "5"}));
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"1", "5"}));
    EXPECT_EQ(db.assignSpeaker(voice(40), 2.0f)->id(), "6");
    db.reset();
    EXPECT_EQ(db.speakerCount(), 0u);
    EXPECT_EQ(db.assignSpeaker(voice(40), 2.0f)->id(), "1");
}

TEST(SpeakerManagerTest, QueriesSortAsText) {
    auto db = database();
    for (const char* id : {"1", "2", "10"}) db.upsertSpeaker(id, voice(std::stoul(id)), 1, {}, 1, std::nullopt, std::nullopt, false);
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"1", "10", "2"}));
    EXPECT_EQ(db.sortedSpeakerIds(), db.speakerIds());
    EXPECT_TRUE(db.hasSpeaker("10"));
    EXPECT_FALSE(db.hasSpeaker("3"));
    EXPECT_EQ(db.speakerIds([](const Speaker& s) { return s.id().size() == 2; }), std::vector<std::string>{"10"});
    EXPECT_EQ(db.getAllSpeakers().size(), 3u);
    EXPECT_EQ(db.getSpeakerList().size(), 3u);
    EXPECT_EQ(db.getSpeaker("3"), nullptr);
}

TEST(SpeakerManagerMaintenanceTest, MergingSpeakers) {
    auto db = database();
    db.assignSpeaker(voice(0), 2.0f);
    db.assignSpeaker(voice(1), 3.0f);
    test::LogCapture log;
    db.mergeSpeaker("1", "1");
    db.mergeSpeaker("1", "9");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(db.speakerCount(), 2u);

    db.markSpeakerAsPermanent("2");
    db.mergeSpeaker("2", "1", std::string("Alice"), true);
    EXPECT_EQ(db.speakerCount(), 2u);
    db.mergeSpeaker("2", "1", std::string("Alice"), false);
    EXPECT_EQ(db.speakerIds(), std::vector<std::string>{"1"});
    const auto one = db.getSpeaker("1");
    EXPECT_EQ(one->name, "Alice");
    EXPECT_FLOAT_EQ(one->duration, 5.0f);
    EXPECT_EQ(one->updateCount, 2);
}

TEST(SpeakerManagerMaintenanceTest, MergeablePairs) {
    auto db = database();
    const auto q = voice(0);
    std::vector<float> p = voice(0);
    p[1] = 1.2f;   // cosine distance about 0.36
    db.upsertSpeaker("P", p, 1, {}, 1, std::nullopt, std::nullopt, true);
    db.upsertSpeaker("Q", q, 1, {}, 1, std::nullopt, std::nullopt, false);
    EXPECT_EQ(db.findMergeablePairs(0.84f, true), (std::vector<std::pair<std::string, std::string>>{{"Q", "P"}}));
    db.upsertSpeaker("A", q, 1, {}, 1, std::nullopt, std::nullopt, false);   // walks before P and Q
    EXPECT_EQ(db.findMergeablePairs(0.84f, true),
              (std::vector<std::pair<std::string, std::string>>{{"A", "P"}, {"Q", "A"}, {"Q", "P"}}));

    auto both = database();
    both.upsertSpeaker("P", p, 1, {}, 1, std::nullopt, std::nullopt, true);
    both.upsertSpeaker("R", p, 1, {}, 1, std::nullopt, std::nullopt, true);
    test::LogCapture log;
    EXPECT_TRUE(both.findMergeablePairs(0.84f, true).empty());
    EXPECT_TRUE(log.contains("SpeakerManager: findMergeablePairs: Skipping P and R as both are permanent"));
    EXPECT_EQ(both.findMergeablePairs(0.84f, false).size(), 1u);
    // A distance equal to the threshold is not below it.
    const float d = both.findMatchingSpeakers(l2Normalize(q), 2.0f)[0].second;
    auto edge = database();
    edge.upsertSpeaker("P", p, 1, {}, 1, std::nullopt, std::nullopt, false);
    edge.upsertSpeaker("Q", q, 1, {}, 1, std::nullopt, std::nullopt, false);
    EXPECT_TRUE(edge.findMergeablePairs(d, true).empty());
}

TEST(SpeakerManagerMaintenanceTest, Removals) {
    auto db = database();
    for (int k = 0; k < 3; ++k) db.assignSpeaker(voice(static_cast<std::size_t>(k)), 2.0f);
    db.markSpeakerAsPermanent("1");
    test::LogCapture log;
    db.removeSpeaker("1", true);
    EXPECT_TRUE(log.contains("SpeakerManager: Failed to remove speaker: 1 (Speaker is permanent)"));
    db.removeSpeaker("9", true);
    EXPECT_TRUE(log.contains("SpeakerManager: Failed to remove speaker: 9 (Speaker not found)"));
    db.removeSpeaker("1", false);
    EXPECT_TRUE(log.contains("SpeakerManager: Removing speaker: 1"));
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"2", "3"}));

    // Inactive for a minute: permanent speakers stay whatever their age.
    db.upsertSpeaker("old", voice(7), 1, {}, 1, std::nullopt, Clock::now() - std::chrono::minutes(5), true);
    db.upsertSpeaker("stale", voice(8), 1, {}, 1, std::nullopt, Clock::now() - std::chrono::minutes(5), false);
    db.removeSpeakersInactive(60.0, true);
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"2", "3", "old"}));
    EXPECT_TRUE(log.contains("SpeakerManager: Removing speaker stale due to inactivity"));

    db.removeSpeakers([](const Speaker&) { return true; });
    EXPECT_EQ(db.speakerIds(), std::vector<std::string>{"old"});
    EXPECT_TRUE(log.contains("SpeakerManager: Removing speaker 2 based on predicate"));
    db.removeSpeakers([](const Speaker&) { return true; }, false);
    EXPECT_EQ(db.speakerCount(), 0u);

    db.markSpeakerAsPermanent("nobody");
    db.revokePermanence("nobody");
    EXPECT_TRUE(log.contains("SpeakerManager: Failed to mark speaker nobody as permanent (speaker not found)."));
    EXPECT_TRUE(log.contains("SpeakerManager: Failed to revoke permanence from speaker nobody (speaker not found)."));
}

TEST(SpeakerManagerMaintenanceTest, InactivitySpansOfAnySize) {
    // The cutoff is now minus the span, held within the clock: a negative span of any size removes
    // every speaker, a span of centuries or no number removes none.
    const std::vector<std::pair<double, std::size_t>> cases{
        {-60.0, 0}, {-9e9, 0}, {-1e300, 0}, {60.0, 1}, {9e9, 2}, {1e300, 2}, {std::nan(""), 2},
        {std::numeric_limits<double>::infinity(), 2}, {-std::numeric_limits<double>::infinity(), 0}};
    for (const auto& [span, left] : cases) {
        auto db = database();
        db.upsertSpeaker("fresh", voice(7), 1, {}, 1, std::nullopt, Clock::now(), false);
        db.upsertSpeaker("stale", voice(8), 1, {}, 1, std::nullopt, Clock::now() - std::chrono::minutes(5), false);
        db.removeSpeakersInactive(span, true);
        EXPECT_EQ(db.speakerCount(), left) << span;
    }
}

TEST(SpeakerManagerTest, TheLargestIdDoesNotOverflowTheCounter) {
    const std::string largest = "9223372036854775807";
    auto db = database();
    db.initializeKnownSpeakers({known(largest, voice(3), true), known("1", voice(4))}, SpeakerInitializationMode::reset, false);
    EXPECT_EQ(db.highestSpeakerId(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(db.nextSpeakerId(), 1);
    const auto created = db.assignSpeaker(voice(9), 2.0f);  // "1" is taken: the next free number
    ASSERT_TRUE(created);
    EXPECT_EQ(created->id(), "2");
    db.reset(true);
    EXPECT_EQ(db.speakerIds(), std::vector<std::string>{largest});
    EXPECT_EQ(db.nextSpeakerId(), 1);
}

TEST(SpeakerManagerMaintenanceTest, ReassigningSegmentsAndStatistics) {
    auto db = database();
    db.assignSpeaker(voice(0), 2.0f);
    db.assignSpeaker(voice(1), 2.0f);
    const auto segment = db.getSpeaker("1")->rawEmbeddings[0].segmentId;
    EXPECT_FALSE(db.reassignSegment(foundation::Uuid::random(), "1", "2"));
    EXPECT_FALSE(db.reassignSegment(segment, "1", "9"));
    test::LogCapture log;
    EXPECT_TRUE(db.reassignSegment(segment, "1", "2"));
    EXPECT_TRUE(log.contains("SpeakerManager: \u2705 Reassigned segment " + segment.toString() + " from 1 to 2"));
    EXPECT_TRUE(db.getSpeaker("1")->rawEmbeddings.empty());
    EXPECT_EQ(db.getSpeaker("2")->rawEmbeddings.size(), 2u);

    const auto empty = database().globalStatistics();
    EXPECT_EQ(empty.totalSpeakers, 0);
    db.upsertSpeaker("1", voice(0), 2.0f, {}, 12, std::nullopt, std::nullopt, false);
    db.upsertSpeaker("2", voice(1), 3.0f, db.getSpeaker("2")->rawEmbeddings, 4, std::nullopt, std::nullopt, false);
    auto stats = db.globalStatistics();
    EXPECT_EQ(stats.totalSpeakers, 2);
    EXPECT_FLOAT_EQ(stats.totalDuration, 5.0f);
    EXPECT_FLOAT_EQ(stats.averageConfidence, 0.8f);
    EXPECT_EQ(stats.speakersWithHistory, 1);
    db.upsertSpeaker("1", voice(0), 2.0f, {}, 30, std::nullopt, std::nullopt, false);
    db.upsertSpeaker("2", voice(1), 3.0f, {}, 30, std::nullopt, std::nullopt, false);
    stats = db.globalStatistics();
    EXPECT_FLOAT_EQ(stats.averageConfidence, 1.0f);
    EXPECT_TRUE(log.contains("SpeakerManager: Global stats - Speakers: 2, Duration: 5.0s, Avg confidence: 3.00, With history: 0"));
}

TEST(SpeakerManagerConcurrencyTest, ReadersRunBesideOneWriter) {
    auto db = database();
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                const auto ids = db.speakerIds();
                const auto all = db.getAllSpeakers();
                // Every speaker listed is complete: an identifier never appears half-made.
                for (const auto& [id, speaker] : all) ASSERT_EQ(speaker->id(), id);
                db.findSpeaker(voice(0));
                ++reads;
            }
        });
    }
    for (int k = 0; k < 200; ++k) db.assignSpeaker(voice(static_cast<std::size_t>(k % 50), 0.001f * static_cast<float>(k)), 2.0f);
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(db.speakerCount(), 50u);
    EXPECT_EQ(db.nextSpeakerId(), 51);
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace sonaric
