#include "Platform/CoreML/Mil/MemoryBudget.hpp"

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <stdexcept>

namespace coreml::mil {

std::uint64_t MemoryBudget::machineBytes() {
    static const std::uint64_t bytes = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        // Without an answer, assume a machine that is large today rather than refuse real models.
        if (pages <= 0 || pageSize <= 0) return std::uint64_t{64} << 30;
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    }();
    return bytes;
}

void MemoryBudget::check(std::uint64_t bytes, const std::string& what) {
    if (bytes > machineBytes()) {
        throw std::length_error(what + " needs " + gigabytes(bytes) + ", more than the " + gigabytes(machineBytes()) +
                                " of memory of this machine");
    }
}

void MemoryBudget::checkElements(std::int64_t elements, const std::string& what) {
    if (elements < 0) throw std::length_error(what + " has a negative size");
    constexpr auto maxElements = std::numeric_limits<std::uint64_t>::max() / 4;
    check(static_cast<std::uint64_t>(elements) > maxElements ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(elements) * 4,
          what);
}

std::string MemoryBudget::gigabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    return text;
}

}  // namespace coreml::mil
