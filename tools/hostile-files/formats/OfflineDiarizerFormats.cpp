// The offline diarizer's PLDA parameter file.

#include "../Format.hpp"

#include "Sonaric/OfflineDiarizer/OfflineDiarizerModels.hpp"

namespace hostilefiles {
namespace {

const FormatRegistration registration("offline-diarizer", [](std::vector<Format>& formats, const Seeds& seeds) {
    const auto folder = seeds.generated / "plda";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(seeds.fixtures / "offline-diarizer" / "plda-parameters.json", folder / "plda-parameters.json");
    formats.push_back({"plda", folder, {"plda-parameters.json"}, true,
                       [](const std::filesystem::path& models) { (void)sonaric::OfflineDiarizerModels::readPldaPsi(models); }});
});

}  // namespace
}  // namespace hostilefiles
