#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace hostilefiles {

/// One kind of outside file and the reader that must cope with it damaged.
struct Format {
    std::string name;
    std::filesystem::path seed;       ///< a file, or a folder copied whole
    std::vector<std::string> targets; ///< files of a folder that are damaged; empty for a file
    bool text = false;
    /// Reads the damaged case; returns normally (accepted) or throws one of the program's errors.
    std::function<void(const std::filesystem::path&)> read;
    /// What one case may cost, scaled to the size of the damaged input: a reader that is linear
    /// in its input stays far below this, one that is quadratic or allocates from a stated
    /// length does not. The time is multiplied by the run's time scale (machine load, sanitizers).
    double baseSeconds = 3;
    double secondsPerMegabyte = 5;
    double baseMegabytes = 256;
    double megabytesPerMegabyte = 32;
};

/// Each reader's formats are declared in a file of their own under formats/, which adds them
/// with a registration like
///     const FormatRegistration registration("synthesis", [](std::vector<Format>& formats, const Seeds& seeds) {...});
/// Formats run grouped by registration name, in the order each registration adds them.
struct Seeds {
    std::filesystem::path fixtures;   ///< the committed test fixtures
    std::filesystem::path generated;  ///< a folder for seeds made at run time
};

using FormatMaker = std::function<void(std::vector<Format>&, const Seeds&)>;

struct FormatRegistration {
    FormatRegistration(std::string group, FormatMaker maker);
};

std::vector<Format> registeredFormats(const Seeds& seeds);

std::string readBytes(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace hostilefiles
