#pragma once

#include <cstddef>
#include <string>

namespace benchsupport {

/// A JSON custom vocabulary of minimal terms, {"terms":[{"text":"t0000000"}, …]}, as long as
/// whole terms fit in `bytes`: one array of many small objects, the costliest shape per byte for
/// a JSON reader that builds a value.
std::string vocabularyJson(std::size_t bytes);

}  // namespace benchsupport
