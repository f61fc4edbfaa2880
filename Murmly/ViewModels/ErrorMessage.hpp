#pragma once

#include "Murmly/Core/MurmlyError.hpp"

#include <QString>

namespace murmly {

// What a person reads about a failure: one plain sentence saying what failed and what to do,
// and the technical detail (addresses, codes, the library's own words) kept apart, for a
// "Details" disclosure. Lives with the views; the pipeline's errors keep their own texts.
struct ErrorMessage {
    QString summary;
    // Empty when the summary says everything.
    QString details;

    static ErrorMessage from(const MurmlyError& error);
};

}  // namespace murmly
