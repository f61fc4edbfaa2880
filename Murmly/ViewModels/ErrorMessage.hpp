#pragma once

#include "Murmly/Core/MurmlyError.hpp"

#include <QString>

#include <cstddef>
#include <string_view>

namespace murmly {

// What a person reads about a failure: one plain sentence saying what failed and what to do,
// and the technical detail (addresses, codes, the library's own words) kept apart, for a
// "Details" disclosure. Lives with the views; the pipeline's errors keep their own texts.
struct ErrorMessage {
    QString summary;
    // Empty when the summary says everything.
    QString details;

    static ErrorMessage from(const MurmlyError& error);

    /// The most characters of a technical text the details show, and the longest line. Qt lays
    /// the details out on the GUI thread, and a single line of hundreds of kilobytes (a gateway's
    /// minified error page) takes it minutes.
    static constexpr std::size_t detailsCharacters = 20'000;
    static constexpr qsizetype detailsLineCharacters = 500;
    /// `text` as the details show it: its first detailsCharacters characters, a line longer than
    /// detailsLineCharacters broken at a space (or, without one, at that length), and
    /// "… (N more characters)" when some are left out.
    static QString shownDetails(std::string_view text);
};

}  // namespace murmly
