#include "Platform/Foundation/JsonReadingError.hpp"

namespace foundation {

JsonReadingError::JsonReadingError(std::string source, std::string reason)
    : std::runtime_error(source + ": " + reason), source_(std::move(source)), reason_(std::move(reason)) {}

}  // namespace foundation
