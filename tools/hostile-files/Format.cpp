#include "Format.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

namespace hostilefiles {
namespace {

std::vector<std::pair<std::string, FormatMaker>>& registry() {
    static std::vector<std::pair<std::string, FormatMaker>> makers;
    return makers;
}

}  // namespace

FormatRegistration::FormatRegistration(std::string group, FormatMaker maker) {
    registry().emplace_back(std::move(group), std::move(maker));
}

std::vector<Format> registeredFormats(const Seeds& seeds) {
    // Registrations run in an order the linker picks; the groups are sorted so that every run
    // (and every seed's mutations) comes out the same.
    auto makers = registry();
    std::stable_sort(makers.begin(), makers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Format> formats;
    for (const auto& [group, maker] : makers) maker(formats, seeds);
    return formats;
}

std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace hostilefiles
