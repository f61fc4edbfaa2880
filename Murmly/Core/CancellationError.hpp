#pragma once

#include <stdexcept>

namespace murmly {

// Thrown by a blocking operation whose std::stop_token asked it to stop; the operation ends
// without finishing its work.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("The operation was cancelled") {}
};

}  // namespace murmly
