#include "Platform/Foundation/JsonReadingError.hpp"

#include <utility>

namespace foundation {

JsonReadingError::JsonReadingError(Case errorCase, std::string source, std::string reason)
    : CaseError(errorCase, source + ": " + reason), source_(std::move(source)), reason_(std::move(reason)) {}

}  // namespace foundation
