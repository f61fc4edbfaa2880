// Speaker matching helpers: distances, quality checks, the assignment decision table, creation,
// moving-average updates and history bookkeeping.

#include "Sonaric/Diarizer/SpeakerUtilities.hpp"
#include "tests/support/ModelStoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonaric {
namespace {

using SU = SpeakerUtilities;
using Clock = std::chrono::system_clock;
constexpr float inf = std::numeric_limits<float>::infinity();

TEST(SpeakerUtilitiesTest, CosineDistance) {
    struct Case {
        std::vector<float> a, b;
        float expected;
    };
    const Case cases[] = {
        {{0.6f, 0.8f}, {0.6f, 0.8f}, 0.0f}, {{0.6f, 0.8f}, {-0.6f, -0.8f}, 2.0f}, {{1, 0}, {0, 1}, 1.0f},
        {{3, 4}, {6, 8}, 0.0f},             {{1, 0}, {0, 0}, inf},              {{1, 2, 3}, {1, 2, 3, 4}, inf},
        {{}, {}, inf},
    };
    for (const auto& c : cases) {
        const float d = SU::cosineDistance(c.a, c.b);
        if (std::isinf(c.expected)) {
            EXPECT_EQ(d, c.expected) << c.a.size() << "/" << c.b.size();
        } else {
            EXPECT_NEAR(d, c.expected, 1e-6) << c.a.size() << "/" << c.b.size();
        }
    }
    test::LogCapture log;
    SU::cosineDistance({1, 2, 3}, {1, 2, 3, 4});
    SU::cosineDistance({1, 0}, {0, 0});
    EXPECT_TRUE(log.contains("SpeakerUtilities: Invalid embeddings: a.count=3, b.count=4"));
    EXPECT_TRUE(log.contains("SpeakerUtilities: Zero magnitude embedding detected"));
}

TEST(SpeakerUtilitiesTest, EmbeddingQualityCheck) {
    test::LogCapture log;
    EXPECT_FALSE(SU::validateEmbedding({0.05f, 0.05f}));
    EXPECT_FALSE(SU::validateEmbedding({1, inf}));
    EXPECT_FALSE(SU::validateEmbedding({}));
    EXPECT_FALSE(SU::validateEmbedding({1, std::nanf("")}));
    EXPECT_TRUE(SU::validateEmbedding({0.1f, 0.1f}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("SpeakerUtilities: Low magnitude embedding: 0.0707", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "SpeakerUtilities: Embedding contains NaN or Inf");
    EXPECT_EQ(lines[2], "SpeakerUtilities: Empty embedding");
    EXPECT_EQ(lines[3], "SpeakerUtilities: Low magnitude embedding: nan");
}

TEST(SpeakerUtilitiesTest, AssignmentDecisionTable) {
    struct Case {
        float distance, seconds;
        bool assign, update;
        const char* reason;
    };
    const Case cases[] = {
        {0.1f, 2, true, false, "Very high confidence match"},
        {0.1f, 5, true, true, "Very high confidence match"},
        {0.4f, 5, true, true, "Sufficient confidence and duration"},
        {0.5f, 5, true, false, "Sufficient confidence and duration"},
        {0.5f, 0.5f, false, false, "Duration too short"},
        {0.7f, 5, false, false, "Distance too far"},
        {0.65f, 5, false, false, "Distance too far"},
        {std::nanf(""), 5, false, false, "Duration too short"},
    };
    for (const auto& c : cases) {
        const auto d = SU::makeAssignmentDecision(c.distance, c.seconds);
        EXPECT_EQ(d.shouldAssign, c.assign) << c.distance << " " << c.seconds;
        EXPECT_EQ(d.shouldUpdate, c.update) << c.distance << " " << c.seconds;
        EXPECT_EQ(d.reason, c.reason) << c.distance << " " << c.seconds;
    }
    EXPECT_FLOAT_EQ(SU::makeAssignmentDecision(0.7f, 5).confidence, 0.3f);
    EXPECT_FALSE(SU::makeAssignmentDecision(0.6f, 5, SU::AssignmentConfig::strict()).shouldAssign);
}

TEST(SpeakerUtilitiesTest, ClosestSpeakerAndCreation) {
    auto a = std::make_shared<Speaker>("a", std::nullopt, std::vector<float>{1, 0}, 0);
    auto b = std::make_shared<Speaker>("b", std::nullopt, std::vector<float>{1, 0}, 0);
    auto c = std::make_shared<Speaker>("c", std::nullopt, std::vector<float>{0, 1}, 0);
    const auto [closest, distance] = SU::findClosestSpeaker({1, 0.1f}, {c, a, b});
    EXPECT_EQ(closest, a);     // the first of equal distances
    EXPECT_LT(distance, 0.01f);
    EXPECT_EQ(SU::findClosestSpeaker({1, 0}, {}).first, nullptr);

    const auto failed = SU::prepareSpeakerCreation("9", std::nullopt, {1, 0}, 2.5f);
    ASSERT_TRUE(std::holds_alternative<SU::SpeakerCreationFailure>(failed));
    EXPECT_EQ(std::get<SU::SpeakerCreationFailure>(failed).reason, "Duration 2.5 < minimum 4.0");
    const auto weak = SU::prepareSpeakerCreation("9", std::nullopt, {0.01f, 0}, 5);
    EXPECT_EQ(std::get<SU::SpeakerCreationFailure>(weak).reason, "Invalid embedding: failed quality checks");
    const auto ok = SU::prepareSpeakerCreation("9", std::nullopt, {3, 4}, 5);
    ASSERT_TRUE(std::holds_alternative<SU::SpeakerCreationParams>(ok));
    EXPECT_EQ(std::get<SU::SpeakerCreationParams>(ok).name, "Speaker 9");
    EXPECT_EQ(std::get<SU::SpeakerCreationParams>(ok).embedding, (std::vector<float>{0.6f, 0.8f}));

    test::LogCapture log;
    EXPECT_EQ(SU::createSpeaker("9", std::nullopt, {1, 0}, 1), nullptr);
    EXPECT_TRUE(log.contains("SpeakerUtilities: Failed to create speaker: Duration 1.0 < minimum 4.0"));
    const auto created = SU::createSpeaker("9", std::string("Nine"), {1, 0}, 5);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->name, "Nine");
    EXPECT_FALSE(created->isPermanent);
    EXPECT_TRUE(created->rawEmbeddings.empty());
}

TEST(SpeakerUtilitiesTest, MovingAverageAndHistory) {
    EXPECT_EQ(SU::updateEmbeddingEMA({3, 4}, {0, 1}, 1.0f), (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(SU::updateEmbeddingEMA({3, 4}, {0, 2}, 0.0f), (std::vector<float>{0, 1}));
    EXPECT_FALSE(SU::updateEmbeddingEMA({}, {0, 1}, 0.5f).has_value());
    EXPECT_FALSE(SU::updateEmbeddingEMA({1, 0}, {0, 0.01f}, 0.5f).has_value());

    std::vector<RawEmbedding> list;
    for (int k = 0; k < 5; ++k) list.emplace_back(foundation::Uuid::random(), std::vector<float>{1, 0}, Clock::now());
    auto appended = SU::appendRawEmbedding(list, foundation::Uuid::random(), {0, 1}, Clock::now(), 3);
    ASSERT_TRUE(appended.has_value());
    EXPECT_EQ(appended->embeddings.size(), 5u);   // one entry dropped, even from a longer list
    EXPECT_EQ(appended->embeddings.front().segmentId, list[1].segmentId);
    auto first = SU::appendRawEmbedding({}, foundation::Uuid::random(), {0, 2}, Clock::now(), 3);
    EXPECT_FALSE(first->shouldRecalculate);
    EXPECT_EQ(first->embeddings.front().embedding, (std::vector<float>{0, 1}));
    auto second = SU::appendRawEmbedding(first->embeddings, foundation::Uuid::random(), {1, 0}, Clock::now(), 3);
    auto third = SU::appendRawEmbedding(second->embeddings, foundation::Uuid::random(), {1, 0}, Clock::now(), 3);
    EXPECT_FALSE(second->shouldRecalculate);
    EXPECT_TRUE(third->shouldRecalculate);
    const auto segment = foundation::Uuid::random();
    test::LogCapture log;
    EXPECT_FALSE(SU::appendRawEmbedding({}, segment, {0, 0}, Clock::now(), 3).has_value());
    EXPECT_TRUE(log.contains("SpeakerUtilities: Invalid embedding for segment " + segment.toString()));

    const auto removed = SU::removeRawEmbedding(list[2].segmentId, list);
    EXPECT_EQ(removed.embeddings.size(), 4u);
    EXPECT_TRUE(removed.removed.has_value());
    EXPECT_TRUE(removed.notEmpty);
    const auto none = SU::removeRawEmbedding(foundation::Uuid::random(), list);
    EXPECT_EQ(none.embeddings.size(), 5u);
    EXPECT_FALSE(none.removed.has_value());
    EXPECT_FALSE(none.notEmpty);

    EXPECT_FALSE(SU::updateSpeakerEmbedding({1, 0}, {}, {0, 1}, segment, 1, 0.5f, 0.9f, 1.0f).has_value());
    const auto updated = SU::updateSpeakerEmbedding({1, 0}, list, {0, 1}, segment, 1, 2, 0.5f, 1.0f);
    ASSERT_TRUE(updated.has_value());
    EXPECT_FLOAT_EQ(updated->updatedDuration, 3);
    EXPECT_EQ(updated->updatedRawEmbeddings.size(), 6u);
    EXPECT_TRUE(updated->shouldRecalculate);
    EXPECT_NEAR(updated->updatedMainEmbedding->at(0), std::sqrt(0.5f), 1e-6);
}

TEST(SpeakerUtilitiesTest, MergingHistories) {
    const auto base = Clock::now();
    auto history = [&](int count, int offset, std::vector<float> v) {
        std::vector<RawEmbedding> list;
        for (int k = 0; k < count; ++k) list.emplace_back(foundation::Uuid::random(), v, base + std::chrono::seconds(offset + k));
        return list;
    };
    const auto merged = SU::mergeRawEmbeddings(history(30, 0, {1, 0}), history(30, 100, {0, 1}), 50, 1.5f, 2);
    ASSERT_EQ(merged.embeddings.size(), 50u);
    EXPECT_EQ(merged.embeddings.front().timestamp, base + std::chrono::seconds(129));
    EXPECT_FLOAT_EQ(merged.totalDuration, 3.5f);
    const auto small = SU::mergeRawEmbeddings(history(10, 100, {1, 0}), history(10, 0, {0, 1}), 50, 0, 0);
    ASSERT_EQ(small.embeddings.size(), 20u);
    EXPECT_EQ(small.embeddings.front().timestamp, base + std::chrono::seconds(100));
    EXPECT_NEAR(small.mainEmbedding->at(0), std::sqrt(0.5f), 1e-6);
    // Entries of another length than the first kept one do not enter the mean.
    auto mixed = history(2, 0, {1, 0});
    mixed.emplace_back(foundation::Uuid::random(), std::vector<float>{0, 0, 1}, base);
    EXPECT_EQ(SU::mergeRawEmbeddings(mixed, {}, 50, 0, 0).mainEmbedding, (std::vector<float>{1, 0}));
    EXPECT_FALSE(SU::averageEmbedding({}).has_value());
    EXPECT_FALSE(SU::averageEmbedding({{}, {1}}).has_value());
}

}  // namespace
}  // namespace sonaric
