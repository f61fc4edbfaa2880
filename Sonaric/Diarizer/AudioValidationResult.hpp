#pragma once

#include <string>
#include <vector>

namespace sonaric {

/// Outcome of AudioValidation::validateAudio: the issues in the order they were found.
struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0;
    std::vector<std::string> issues;
};

}  // namespace sonaric
