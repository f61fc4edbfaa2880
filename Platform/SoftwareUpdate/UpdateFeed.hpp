#pragma once

#include "Platform/SoftwareUpdate/UpdateItem.hpp"

#include <cstddef>
#include <string_view>

namespace softwareupdate {

/// The update feed: one JSON object describing the newest release,
///
///     {"version": "1.2.0", "title": "Murmly 1.2.0",
///      "releaseNotes": "Faster start-up.", "link": "https://example.org/murmly/1.2.0"}
///
/// Only "version" is required, and it must be a version (see Version). The texts are shown to
/// the user, so they are cut to a readable length; a link that is not a plain https address is
/// left out rather than shown.
class UpdateFeed {
public:
    static constexpr std::size_t maximumTitleLength = 200;
    static constexpr std::size_t maximumReleaseNotesLength = 4000;

    /// Throws UpdateError invalidFeed, naming the first thing that is wrong.
    static UpdateItem parse(std::string_view body);
};

}  // namespace softwareupdate
