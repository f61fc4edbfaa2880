#pragma once

#include <optional>
#include <string>

namespace softwareupdate {

/// The release an update feed announces. Only texts to show: the checker never downloads it.
struct UpdateItem {
    std::string version;
    std::optional<std::string> title;
    std::optional<std::string> releaseNotes;
    /// A web page about the release, always an https address.
    std::optional<std::string> link;
};

}  // namespace softwareupdate
