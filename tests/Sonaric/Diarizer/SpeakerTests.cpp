// Speaker records: construction, history bookkeeping, merging, the value copy and the JSON form.

#include "Sonaric/Diarizer/Speaker.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace sonaric {
namespace {

using Clock = std::chrono::system_clock;

std::vector<float> unit(std::size_t index, std::size_t size = 4) {
    std::vector<float> v(size, 0.0f);
    v[index] = 1.0f;
    return v;
}

RawEmbedding entry(const std::vector<float>& v, Clock::time_point at) { return RawEmbedding(foundation::Uuid::random(), v, at); }

TEST(SpeakerTest, ConstructionDefaultsAndNormalisation) {
    const Speaker anonymous(std::nullopt, std::nullopt, {3, 4}, 1.0f);
    EXPECT_TRUE(foundation::Uuid::fromString(anonymous.id()).has_value());
    EXPECT_EQ(anonymous.name, anonymous.id());
    EXPECT_EQ(anonymous.updateCount, 1);
    EXPECT_TRUE(anonymous.rawEmbeddings.empty());
    EXPECT_EQ(anonymous.currentEmbedding, (std::vector<float>{0.6f, 0.8f}));
    // Identity is the identifier alone.
    EXPECT_EQ(Speaker("7", "Ann", {1}, 0), Speaker("7", "Bob", {2}, 1));
}

TEST(SpeakerTest, RawEmbeddingHistoryKeepsFiftyAndIgnoresSilence) {
    Speaker s("1", std::nullopt, unit(0), 0);
    s.addRawEmbedding(entry({0, 0, 0, 0}, Clock::now()));
    EXPECT_TRUE(s.rawEmbeddings.empty());
    EXPECT_EQ(s.currentEmbedding, unit(0));
    // The gate is on the sum of squares (not above 0.01).
    RawEmbedding weak;
    weak.embedding = {0.09f, 0, 0, 0};
    s.addRawEmbedding(weak);
    EXPECT_TRUE(s.rawEmbeddings.empty());

    std::vector<foundation::Uuid> ids;
    for (int k = 0; k < 50; ++k) {
        auto e = entry(unit(static_cast<std::size_t>(k % 2)), Clock::now());
        ids.push_back(e.segmentId);
        s.addRawEmbedding(e);
    }
    s.addRawEmbedding(entry(unit(2), Clock::now()));
    ASSERT_EQ(s.rawEmbeddings.size(), 50u);
    EXPECT_EQ(s.rawEmbeddings.front().segmentId, ids[1]);
    EXPECT_EQ(s.rawEmbeddings.back().embedding, unit(2));

    // Removing an unknown segment changes nothing; a known one recomputes the mean.
    const auto before = s.currentEmbedding;
    EXPECT_FALSE(s.removeRawEmbedding(foundation::Uuid::random()).has_value());
    EXPECT_EQ(s.currentEmbedding, before);
    EXPECT_TRUE(s.removeRawEmbedding(ids[1]).has_value());
    EXPECT_EQ(s.rawEmbeddings.size(), 49u);
}

TEST(SpeakerTest, UpdateMainEmbeddingFoldsInTheObservation) {
    // alpha 1: the main embedding is the normalised mean of the history after adding.
    Speaker s("1", std::nullopt, unit(0), 2.0f);
    s.addRawEmbedding(entry(unit(0), Clock::now()));
    s.updateMainEmbedding(1.5f, {0, 2, 0, 0}, foundation::Uuid::random(), 1.0f);
    const float h = std::sqrt(0.5f);
    EXPECT_NEAR(s.currentEmbedding[0], h, 1e-6);
    EXPECT_NEAR(s.currentEmbedding[1], h, 1e-6);
    EXPECT_FLOAT_EQ(s.duration, 3.5f);
    EXPECT_EQ(s.updateCount, 2);
    EXPECT_EQ(s.rawEmbeddings.size(), 2u);

    // Another length: no moving-average step, the main embedding is the recomputed one.
    Speaker t("2", std::nullopt, {1, 0}, 0);
    t.updateMainEmbedding(1, unit(1), foundation::Uuid::random(), 0.5f);
    EXPECT_EQ(t.currentEmbedding, unit(1));

    // A silent observation changes nothing at all.
    t.updateMainEmbedding(1, {0, 0, 0, 0}, foundation::Uuid::random(), 0.5f);
    EXPECT_EQ(t.updateCount, 2);
    EXPECT_FLOAT_EQ(t.duration, 1);
}

TEST(SpeakerTest, MergeKeepsNewestFiftyOrTheJoinedOrder) {
    const auto base = Clock::now();
    auto speakerWith = [&](const std::string& id, int count, int offsetSeconds) {
        Speaker s(id, std::nullopt, unit(0), 1.0f);
        for (int k = 0; k < count; ++k) s.rawEmbeddings.push_back(entry(unit(0), base + std::chrono::seconds(offsetSeconds + k)));
        s.updateCount = count;
        return s;
    };
    Speaker a = speakerWith("1", 30, 0);
    const Speaker b = speakerWith("2", 30, 100);
    a.mergeWith(b, std::string("Alice"));
    ASSERT_EQ(a.rawEmbeddings.size(), 50u);
    EXPECT_EQ(a.rawEmbeddings.front().timestamp, base + std::chrono::seconds(129));   // newest first
    EXPECT_EQ(a.rawEmbeddings.back().timestamp, base + std::chrono::seconds(10));
    EXPECT_EQ(a.name, "Alice");
    EXPECT_FLOAT_EQ(a.duration, 2.0f);
    EXPECT_EQ(a.updateCount, 60);

    Speaker c = speakerWith("3", 10, 100);
    c.mergeWith(speakerWith("4", 10, 0));
    ASSERT_EQ(c.rawEmbeddings.size(), 20u);
    EXPECT_EQ(c.rawEmbeddings.front().timestamp, base + std::chrono::seconds(100));   // self first
    EXPECT_EQ(c.name, "3");
}

TEST(SpeakerTest, SendableIdentifiers) {
    const std::pair<const char*, std::int64_t> numeric[] = {{"7", 7}, {"-3", -3}, {"+12", 12},
                                                            {"-9223372036854775808", INT64_MIN}};
    for (const auto& [id, value] : numeric) EXPECT_EQ(Speaker(id, std::nullopt, {1}, 0).toSendable().id, value) << id;
    for (const char* id : {"alice", "12a", "", "+", "99999999999999999999"}) {
        EXPECT_FALSE(Speaker::numericId(id).has_value()) << id;
        EXPECT_GE(Speaker(std::string(id), std::nullopt, {1}, 0).toSendable().id, 0) << id;
    }
    SendableSpeaker s;
    s.id = 4;
    EXPECT_EQ(s.displayName(), "Speaker #4");
    s.name = "Ann";
    EXPECT_EQ(s.displayName(), "Ann");
}

TEST(SpeakerJsonTest, RoundTripKeepsKeyOrderValuesAndDates) {
    const auto created = Clock::time_point(std::chrono::seconds(1'700'000'000)) + std::chrono::milliseconds(250);
    Speaker s("5", "Five", {3, 4}, 2.5f, created, created + std::chrono::seconds(3), true);
    s.rawEmbeddings.push_back(entry({0, 2}, created));
    s.updateCount = 4;
    const auto json = s.toJson();
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt",
                                              "updateCount", "rawEmbeddings", "isPermanent"}));
    // Dates are seconds from 2001-01-01 UTC.
    EXPECT_DOUBLE_EQ(json["createdAt"].get<double>(), 1'700'000'000.25 - 978'307'200.0);
    EXPECT_EQ(json["rawEmbeddings"][0]["segmentId"].get<std::string>().size(), 36u);

    const Speaker back = Speaker::fromJson(nlohmann::ordered_json::parse(json.dump()));
    EXPECT_EQ(back.toJson(), json);
    EXPECT_EQ(back.createdAt, created);
    EXPECT_EQ(back.rawEmbeddings, s.rawEmbeddings);
    EXPECT_TRUE(back.isPermanent);
}

TEST(SpeakerJsonTest, ValuesAreStoredAsTheyStand) {
    auto json = Speaker("1", std::nullopt, {1, 0}, 1).toJson();
    json["currentEmbedding"] = {3.0, 4.0};
    json["rawEmbeddings"] = nlohmann::ordered_json::array();
    for (int k = 0; k < 60; ++k) {
        json["rawEmbeddings"].push_back({{"segmentId", foundation::Uuid::random().toString()}, {"embedding", {2.0, 0.0}}, {"timestamp", k}});
    }
    const Speaker s = Speaker::fromJson(json);
    EXPECT_EQ(s.currentEmbedding, (std::vector<float>{3, 4}));
    EXPECT_EQ(s.rawEmbeddings.size(), 60u);
    EXPECT_EQ(s.rawEmbeddings[0].embedding, (std::vector<float>{2, 0}));
}

TEST(SpeakerJsonTest, MissingKeysAndWrongTypesFailWithTheKeyNamed) {
    const auto good = Speaker("1", std::nullopt, {1, 0}, 1).toJson();
    for (const char* key : {"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt", "updateCount",
                            "rawEmbeddings", "isPermanent"}) {
        auto json = good;
        json.erase(key);
        try {
            Speaker::fromJson(json);
            ADD_FAILURE() << "decoded without " << key;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("speaker record has no key \"") + key + "\"");
        }
    }
    const std::pair<const char*, nlohmann::ordered_json> wrong[] = {
        {"id", 7}, {"duration", "long"}, {"updateCount", 1.5}, {"isPermanent", 1}, {"currentEmbedding", {"a"}},
        {"createdAt", "2024-01-01"}};
    for (const auto& [key, value] : wrong) {
        auto json = good;
        json[key] = value;
        try {
            Speaker::fromJson(json);
            ADD_FAILURE() << "decoded a bad " << key;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("\"") + key + "\""), std::string::npos) << e.what();
        }
    }
    auto badEntry = good;
    badEntry["rawEmbeddings"] = {{{"segmentId", "not-a-uuid"}, {"embedding", {1.0}}, {"timestamp", 0}}};
    EXPECT_THROW(Speaker::fromJson(badEntry), std::invalid_argument);
    badEntry["rawEmbeddings"] = {{{"segmentId", foundation::Uuid::random().toString()}, {"embedding", {1.0}}}};
    EXPECT_THROW(Speaker::fromJson(badEntry), std::invalid_argument);
    EXPECT_THROW(Speaker::fromJson(nlohmann::ordered_json::array()), std::invalid_argument);
}

TEST(SpeakerJsonTest, ValuesOutOfRangeAreRefused) {
    const auto good = Speaker("1", std::nullopt, {1, 0}, 1).toJson();
    const auto refused = [&](const nlohmann::ordered_json& json) {
        try {
            Speaker::fromJson(json);
            return std::string();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
    };
    // Dates: the clock holds 64-bit nanoseconds from 1970, that is -1.02e10 to 8.24e9 s from 2001.
    for (const double date : {8.2e9, -1e10, 0.5, -978307200.0}) {
        for (const char* key : {"createdAt", "updatedAt"}) {
            auto json = good;
            json[key] = date;
            EXPECT_EQ(jsonDateValue(key == std::string("createdAt") ? Speaker::fromJson(json).createdAt : Speaker::fromJson(json).updatedAt),
                      date);
        }
    }
    for (const double date : {8.3e9, 1e10, -1.03e10, 1e300}) {
        for (const char* key : {"createdAt", "updatedAt"}) {
            auto json = good;
            json[key] = date;
            EXPECT_NE(refused(json).find("the clock can hold"), std::string::npos) << key << " " << date;
        }
        auto json = good;
        json["rawEmbeddings"] = {{{"segmentId", foundation::Uuid::random().toString()}, {"embedding", {1.0, 0.0}}, {"timestamp", date}}};
        EXPECT_NE(refused(json).find("the clock can hold"), std::string::npos) << date;
    }
    // A count beyond an int is refused instead of wrapping.
    auto json = good;
    json["updateCount"] = 2147483647;
    EXPECT_EQ(Speaker::fromJson(json).updateCount, 2147483647);
    for (const nlohmann::ordered_json count : {nlohmann::ordered_json(10000000000LL), nlohmann::ordered_json(-2147483649LL),
                                              nlohmann::ordered_json(18446744073709551615ULL)}) {
        json["updateCount"] = count;
        EXPECT_EQ(refused(json), "speaker record key \"updateCount\" is out of range: " + count.dump());
    }
    // A history entry of another length than the main embedding would replace the voice.
    json = good;
    json["rawEmbeddings"] = {{{"segmentId", foundation::Uuid::random().toString()}, {"embedding", {1.0, 0.0, 0.0}}, {"timestamp", 0}}};
    EXPECT_EQ(refused(json), "speaker record has a raw embedding of 3 values; its main embedding has 2");
    // An overlong value is quoted only in part.
    json["rawEmbeddings"] = {{{"segmentId", std::string(100000, 'z')}, {"embedding", {1.0, 0.0}}, {"timestamp", 0}}};
    EXPECT_LT(refused(json).size(), 200u);
}

TEST(SpeakerJsonTest, DeeplyNestedValuesAreRefusedWithoutCopying) {
    // The library parses without recursion; reading the record must not recurse either.
    std::string nested = std::string(100000, '[') + std::string(100000, ']');
    const auto good = Speaker("1", std::nullopt, {1, 0}, 1).toJson();
    for (const char* key : {"updateCount", "rawEmbeddings", "isPermanent", "currentEmbedding", "id"}) {
        auto json = good;
        json[key] = nlohmann::ordered_json::parse(nested);
        EXPECT_THROW(Speaker::fromJson(json), std::invalid_argument) << key;
    }
}

}  // namespace
}  // namespace sonaric
