#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sonaric {

/// A one-line description of the host and the process's memory figures, read from /proc and
/// /sys. Free of state; safe to call from any thread.
struct SystemInfo {
    /// "Linux <kernel release>, arch=<arch>, chip=<cpu>, cores=<online>/<configured>, mem=<size>,
    /// rosetta=false": the chip is the processor's model name, else the machine's product name,
    /// else "UnknownChip". No translation layer exists here, so rosetta is always false.
    static std::string summary();

    /// A kernel parameter by its dotted name ("kernel.osrelease" reads
    /// /proc/sys/kernel/osrelease), without the final line feed; nothing when it cannot be read.
    static std::optional<std::string> sysctlString(const std::string& name);

    /// The process's current and peak resident size in bytes, or nothing when unreadable.
    static std::optional<std::uint64_t> residentMemoryBytes();
    static std::optional<std::uint64_t> peakResidentMemoryBytes();

    // The pieces of the summary, each with its source file, so that fallbacks can be checked.

    /// The first "model name" of a cpuinfo file.
    static std::optional<std::string> cpuBrand(const std::filesystem::path& cpuinfo = "/proc/cpuinfo");
    /// The machine's product name from the firmware tables.
    static std::optional<std::string> hostModel(
        const std::filesystem::path& productName = "/sys/devices/virtual/dmi/id/product_name");
    /// The first of `brand`, `model` and "UnknownChip" that is given and not blank.
    static std::string chipDescription(const std::optional<std::string>& brand, const std::optional<std::string>& model);
    /// A "<field>: <n> kB" line of a /proc status file, in bytes.
    static std::optional<std::uint64_t> statusFieldBytes(const std::filesystem::path& status, std::string_view field);
    /// A memory size in binary units: "512 bytes", "24 GB", "1.5 MB".
    static std::string formatMemory(std::uint64_t bytes);
};

}  // namespace sonaric
