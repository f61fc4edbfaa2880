#include "Sonaric/Diarizer/DiarizationResult.hpp"

#include <nlohmann/json.hpp>

namespace sonaric {

void to_json(nlohmann::ordered_json& json, const DiarizationResult& result) {
    nlohmann::ordered_json segments = nlohmann::ordered_json::array();
    for (const auto& s : result.segments) {
        segments.push_back({{"speakerId", s.speakerId},
                            {"startTimeSeconds", s.startTimeSeconds},
                            {"endTimeSeconds", s.endTimeSeconds},
                            {"qualityScore", s.qualityScore}});
    }
    json = nlohmann::ordered_json{{"segments", segments}};
    if (result.speakerDatabase) {
        nlohmann::ordered_json database = nlohmann::ordered_json::object();
        for (const auto& [id, embedding] : *result.speakerDatabase) database[id] = embedding;
        json["speakerDatabase"] = database;
    }
    if (result.timings) json["timings"] = *result.timings;
}

}  // namespace sonaric
