#pragma once

#include "Sonaric/Diarizer/RawEmbedding.hpp"
#include "Sonaric/Diarizer/SendableSpeaker.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonaric {

/// A speaker the diarizer has met: its main (L2-normalised) embedding and its history of
/// observed embeddings. A shared mutable object without a lock: SpeakerManager serialises the
/// changes it makes; a caller holding one must not change it while the database may use it.
/// Equality and hashing use `id` alone.
class Speaker {
public:
    using Clock = std::chrono::system_clock;
    static constexpr std::size_t maxRawEmbeddings = 50;

    /// An absent `id` becomes a new UUID's text, an absent `name` the id, absent dates now.
    Speaker(std::optional<std::string> id, std::optional<std::string> name, const std::vector<float>& currentEmbedding,
            float duration, std::optional<Clock::time_point> createdAt = std::nullopt,
            std::optional<Clock::time_point> updatedAt = std::nullopt, bool isPermanent = false);
    virtual ~Speaker() = default;

    /// Reads the JSON form; every key is required and the values are stored as they stand.
    /// Fails with std::invalid_argument naming the key that is missing or malformed.
    static Speaker fromJson(const nlohmann::ordered_json& json);
    /// Keys "id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt",
    /// "updateCount", "rawEmbeddings", "isPermanent", in this order.
    nlohmann::ordered_json toJson() const;

    const std::string& id() const { return id_; }

    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0;
    Clock::time_point createdAt;
    Clock::time_point updatedAt;
    int updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;
    bool isPermanent = false;

    /// Folds one observation in: adds it to the history, moves the main embedding towards it by
    /// (1 - alpha), adds the duration and counts the update. Ignored when the embedding's sum of
    /// squares is not above 0.01.
    void updateMainEmbedding(float duration, const std::vector<float>& embedding, foundation::Uuid segmentId, float alpha);
    /// Appends to the history (dropping the oldest beyond 50) and recomputes the main embedding;
    /// ignored for an embedding whose sum of squares is not above 0.01.
    void addRawEmbedding(const RawEmbedding& entry);
    /// Removes the first entry of `segmentId` and recomputes the main embedding.
    std::optional<RawEmbedding> removeRawEmbedding(foundation::Uuid segmentId);
    /// The main embedding becomes the normalised mean of the history entries of the first one's length.
    void recalculateMainEmbedding();
    /// Joins the other speaker's history (the newest 50 when longer), duration and update count.
    void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);

    SendableSpeaker toSendable() const;

    /// The identifier read as a number: an optional sign and decimal digits only, within the
    /// signed 64-bit range; anything else gives nothing.
    static std::optional<std::int64_t> numericId(std::string_view id);

    friend bool operator==(const Speaker& a, const Speaker& b) { return a.id_ == b.id_; }

private:
    Speaker() = default;
    std::string id_;
};

}  // namespace sonaric

template <>
struct std::hash<sonaric::Speaker> {
    std::size_t operator()(const sonaric::Speaker& s) const noexcept { return std::hash<std::string>()(s.id()); }
};
