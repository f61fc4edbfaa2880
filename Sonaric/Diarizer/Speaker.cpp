#include "Sonaric/Diarizer/Speaker.hpp"

#include "Sonaric/Diarizer/SpeakerUtilities.hpp"
#include "Sonaric/Support/VectorMath.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace sonaric {

namespace {

float sumOfSquares(const std::vector<float>& v) {
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    return sum;
}

// Below this energy an embedding carries no voice (norm not above 0.1).
bool passesEnergyGate(const std::vector<float>& v) { return sumOfSquares(v) > 0.01f; }

// The stored value of `key`, by reference: copying a value recurses once per level of nesting,
// so a damaged record nested a hundred thousand deep would run out of stack.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& json, const char* key) {
    if (!json.is_object()) throw std::invalid_argument("speaker record is not a JSON object");
    const auto it = json.find(key);
    if (it == json.end()) throw std::invalid_argument(std::string("speaker record has no key \"") + key + "\"");
    return *it;
}

template <typename T>
T required(const nlohmann::ordered_json& json, const char* key, const char* typeName) {
    const auto& value = member(json, key);
    try {
        return value.template get<T>();
    } catch (const nlohmann::json::exception&) {
        throw std::invalid_argument(std::string("speaker record key \"") + key + "\" is not " + typeName);
    }
}

}  // namespace

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name_, const std::vector<float>& embedding,
                 float duration_, std::optional<Clock::time_point> createdAt_, std::optional<Clock::time_point> updatedAt_,
                 bool isPermanent_)
    : currentEmbedding(l2Normalize(embedding)), duration(duration_), isPermanent(isPermanent_),
      id_(id ? std::move(*id) : foundation::Uuid::random().toString()) {
    name = name_ ? std::move(*name_) : id_;
    const auto now = Clock::now();
    createdAt = createdAt_.value_or(now);
    updatedAt = updatedAt_.value_or(now);
}

Speaker Speaker::fromJson(const nlohmann::ordered_json& json) {
    Speaker s;
    s.id_ = required<std::string>(json, "id", "a string");
    s.name = required<std::string>(json, "name", "a string");
    s.currentEmbedding = required<std::vector<float>>(json, "currentEmbedding", "an array of numbers");
    s.duration = required<float>(json, "duration", "a number");
    s.createdAt = dateFromJsonValue(required<double>(json, "createdAt", "a date (a number of seconds)"));
    s.updatedAt = dateFromJsonValue(required<double>(json, "updatedAt", "a date (a number of seconds)"));
    const auto& updates = member(json, "updateCount");
    if (!updates.is_number_integer()) throw std::invalid_argument("speaker record key \"updateCount\" is not an integer");
    // Read wide and checked: a count beyond an int would otherwise wrap silently.
    const bool fits = updates.is_number_unsigned() ? updates.get<std::uint64_t>() <= std::numeric_limits<int>::max()
                                                   : updates.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                                         updates.get<std::int64_t>() <= std::numeric_limits<int>::max();
    if (!fits) throw std::invalid_argument("speaker record key \"updateCount\" is out of range: " + updates.dump());
    s.updateCount = updates.get<int>();
    const auto& history = member(json, "rawEmbeddings");
    if (!history.is_array()) throw std::invalid_argument("speaker record key \"rawEmbeddings\" is not an array");
    for (const auto& entry : history) {
        try {
            s.rawEmbeddings.push_back(entry.get<RawEmbedding>());
        } catch (const std::exception& e) {
            throw std::invalid_argument(std::string("speaker record has a bad raw embedding: ") + e.what());
        }
        // The history is averaged into the main embedding: an entry of another length would
        // replace the speaker's voice by a vector no other embedding can match.
        if (s.rawEmbeddings.back().embedding.size() != s.currentEmbedding.size()) {
            throw std::invalid_argument("speaker record has a raw embedding of " +
                                        std::to_string(s.rawEmbeddings.back().embedding.size()) + " values; its main embedding has " +
                                        std::to_string(s.currentEmbedding.size()));
        }
    }
    const auto& permanent = member(json, "isPermanent");
    if (!permanent.is_boolean()) throw std::invalid_argument("speaker record key \"isPermanent\" is not a boolean");
    s.isPermanent = permanent.get<bool>();
    return s;
}

nlohmann::ordered_json Speaker::toJson() const {
    nlohmann::ordered_json history = nlohmann::ordered_json::array();
    for (const auto& entry : rawEmbeddings) history.push_back(entry);
    return nlohmann::ordered_json{{"id", id_},
                                  {"name", name},
                                  {"currentEmbedding", currentEmbedding},
                                  {"duration", duration},
                                  {"createdAt", jsonDateValue(createdAt)},
                                  {"updatedAt", jsonDateValue(updatedAt)},
                                  {"updateCount", updateCount},
                                  {"rawEmbeddings", history},
                                  {"isPermanent", isPermanent}};
}

void Speaker::updateMainEmbedding(float segmentDuration, const std::vector<float>& embedding, foundation::Uuid segmentId,
                                  float alpha) {
    if (!passesEnergyGate(embedding)) return;
    const std::vector<float> n = l2Normalize(embedding);
    addRawEmbedding(RawEmbedding(segmentId, n, Clock::now()));
    if (currentEmbedding.size() == n.size()) {
        for (std::size_t i = 0; i < n.size(); ++i) currentEmbedding[i] = alpha * currentEmbedding[i] + (1.0f - alpha) * n[i];
        currentEmbedding = l2Normalize(currentEmbedding);
    }
    duration += segmentDuration;
    updatedAt = Clock::now();
    updateCount += 1;
}

void Speaker::addRawEmbedding(const RawEmbedding& entry) {
    if (!passesEnergyGate(entry.embedding)) return;
    if (rawEmbeddings.size() >= maxRawEmbeddings) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(entry);
    recalculateMainEmbedding();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(foundation::Uuid segmentId) {
    const auto it = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                                 [&](const RawEmbedding& e) { return e.segmentId == segmentId; });
    if (it == rawEmbeddings.end()) return std::nullopt;
    RawEmbedding removed = *it;
    rawEmbeddings.erase(it);
    recalculateMainEmbedding();
    return removed;
}

void Speaker::recalculateMainEmbedding() {
    std::vector<std::vector<float>> history;
    history.reserve(rawEmbeddings.size());
    for (const auto& entry : rawEmbeddings) history.push_back(entry.embedding);
    if (auto mean = SpeakerUtilities::averageEmbedding(history)) {
        currentEmbedding = std::move(*mean);
        updatedAt = Clock::now();
    }
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
    auto merged = SpeakerUtilities::mergeRawEmbeddings(rawEmbeddings, other.rawEmbeddings, static_cast<int>(maxRawEmbeddings),
                                                       duration, other.duration);
    rawEmbeddings = std::move(merged.embeddings);
    duration = merged.totalDuration;
    if (keepName) name = *keepName;
    recalculateMainEmbedding();
    updatedAt = Clock::now();
    updateCount += other.updateCount;
}

std::optional<std::int64_t> Speaker::numericId(std::string_view id) {
    if (id.empty()) return std::nullopt;
    std::string_view digits = id;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Parse with the sign so that the most negative value is in range.
    const std::string text = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

SendableSpeaker Speaker::toSendable() const {
    SendableSpeaker out;
    if (const auto number = numericId(id_)) {
        out.id = *number;
    } else {
        out.id = static_cast<std::int64_t>(std::hash<std::string>()(id_) & 0x7fffffffffffffffULL);
    }
    out.name = name;
    out.duration = duration;
    out.mainEmbedding = currentEmbedding;
    out.createdAt = createdAt;
    out.updatedAt = updatedAt;
    return out;
}

}  // namespace sonaric
