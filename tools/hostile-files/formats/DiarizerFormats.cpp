// Speaker records as a speaker database keeps them.

#include "../Format.hpp"

#include "Platform/Foundation/JsonReading.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Sonaric/Diarizer/SpeakerManager.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace hostilefiles {
namespace {

const FormatRegistration registration("diarizer", [](std::vector<Format>& formats, const Seeds& seeds) {
    // A file of stored speakers, read through the JSON limits, loaded into a speaker database
    // that then meets four voices.
    const auto voice = [](std::size_t axis, float lean) {
        std::vector<float> v(256, 0.01f);
        v[axis] = 1.0f;
        v[(axis + 7) % 256] += lean;
        return v;
    };
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    const auto date = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    for (std::size_t k = 0; k < 3; ++k) {
        sonaric::Speaker speaker(k == 2 ? std::string("alice") : std::to_string(k + 1), std::nullopt, voice(k * 40, 0.2f), 12.5f, date,
                                 date + std::chrono::seconds(k), k == 0);
        for (std::size_t r = 0; r < 2; ++r) speaker.addRawEmbedding(sonaric::RawEmbedding(foundation::Uuid::random(), voice(k * 40, 0.1f * r), date));
        records.push_back(speaker.toJson());
    }
    writeBytes(seeds.generated / "speakers.json", records.dump());
    formats.push_back({"speakers", seeds.generated / "speakers.json", {}, true, [voice](const std::filesystem::path& file) {
                           const auto json = foundation::JsonReading::readFile(file);
                           if (!json.is_array()) throw std::invalid_argument("a speaker file holds an array of speakers");
                           std::vector<std::shared_ptr<sonaric::Speaker>> speakers;
                           for (const auto& record : json) {
                               speakers.push_back(std::make_shared<sonaric::Speaker>(sonaric::Speaker::fromJson(nlohmann::ordered_json(record))));
                           }
                           sonaric::SpeakerManager database(0.65f, 0.45f, 1.0f, 2.0f);
                           database.initializeKnownSpeakers(speakers, sonaric::SpeakerInitializationMode::merge, true);
                           for (std::size_t k : {0u, 40u, 80u, 0u}) database.assignSpeaker(voice(k, 0.05f), 3.0f);
                           database.findMergeablePairs();
                           database.removeSpeakersInactive(3600.0);
                           for (const auto& [id, speaker] : database.getAllSpeakers()) (void)speaker->toJson().dump();
                       }});
});

}  // namespace
}  // namespace hostilefiles
