#include "Sonaric/Diagnostics/SystemInfo.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace sonaric {

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::optional<std::string> firstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    return line;
}

const char* architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "i386";
#else
    return "unknown";
#endif
}

}  // namespace

std::string SystemInfo::summary() {
    utsname names{};
    const std::string release = uname(&names) == 0 ? names.release : "unknown";
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    const std::uint64_t memory =
        pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 0;
    return "Linux " + release + ", arch=" + architecture() + ", chip=" + chipDescription(cpuBrand(), hostModel()) +
           ", cores=" + std::to_string(online) + "/" + std::to_string(configured) + ", mem=" + formatMemory(memory) +
           ", rosetta=false";
}

std::optional<std::string> SystemInfo::sysctlString(const std::string& name) {
    // Only plain dotted names: nothing that could walk out of /proc/sys.
    if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.") !=
            std::string::npos) {
        return std::nullopt;
    }
    std::string relative = name;
    for (char& c : relative) {
        if (c == '.') {
            c = '/';
        }
    }
    std::ifstream in(std::filesystem::path("/proc/sys") / relative, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string value((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || value.empty()) {
        return std::nullopt;
    }
    if (value.back() == '\n') {
        value.pop_back();
    }
    return value;
}

std::optional<std::uint64_t> SystemInfo::residentMemoryBytes() { return statusFieldBytes("/proc/self/status", "VmRSS"); }

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes() {
    return statusFieldBytes("/proc/self/status", "VmHWM");
}

std::optional<std::string> SystemInfo::cpuBrand(const std::filesystem::path& cpuinfo) {
    std::ifstream in(cpuinfo);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon != std::string::npos && trimmed(std::string_view(line).substr(0, colon)) == "model name") {
            auto value = trimmed(std::string_view(line).substr(colon + 1));
            if (!value.empty()) {
                return std::string(value);
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> SystemInfo::hostModel(const std::filesystem::path& productName) {
    auto line = firstLine(productName);
    if (!line) {
        return std::nullopt;
    }
    auto value = trimmed(*line);
    return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

std::string SystemInfo::chipDescription(const std::optional<std::string>& brand, const std::optional<std::string>& model) {
    for (const auto* candidate : {&brand, &model}) {
        if (*candidate && !trimmed(**candidate).empty()) {
            return std::string(trimmed(**candidate));
        }
    }
    return "UnknownChip";
}

std::optional<std::uint64_t> SystemInfo::statusFieldBytes(const std::filesystem::path& status, std::string_view field) {
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || std::string_view(line).substr(0, colon) != field) {
            continue;
        }
        auto rest = trimmed(std::string_view(line).substr(colon + 1));
        std::uint64_t kilobytes = 0;
        auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), kilobytes);
        if (error != std::errc() || trimmed(std::string_view(end, rest.data() + rest.size() - end)) != "kB") {
            return std::nullopt;
        }
        return kilobytes * 1024;
    }
    return std::nullopt;
}

std::string SystemInfo::formatMemory(std::uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static const int decimals[] = {0, 1, 2, 2, 2, 2};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals[unit], value);
    std::string number = buffer;
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') {
            number.pop_back();
        }
        if (number.back() == '.') {
            number.pop_back();
        }
    }
    return number + " " + units[unit];
}

}  // namespace sonaric
