// Mutation testing of every reader of outside files: the committed fixtures of each format are
// damaged a bounded number of times with a fixed seed and handed to the reader, which must either
// accept the file or refuse it with one of the program's errors, in time and memory bounded by the
// size of the damaged input. The formats are declared per reader under formats/.

#include "Format.hpp"
#include "Mutator.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the address-space limit below cannot be used: the resident size is
// bounded instead, and a huge allocation returns nothing (std::bad_alloc) instead of aborting.
extern "C" const char* __asan_default_options() {
    return "hard_rss_limit_mb=4096:max_allocation_size_mb=4096:allocator_may_return_null=1:detect_leaks=0:quarantine_size_mb=64";
}
constexpr double defaultTimeScale = 5;
#else
constexpr double defaultTimeScale = 1;
#endif
// An undefined-behaviour report ends the run like a crash, so that it cannot pass unnoticed.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace fs = std::filesystem;
using namespace hostilefiles;

namespace {

const fs::path fixtures = MURMLY_TEST_FIXTURES_DIR;
constexpr std::size_t maxErrorLength = 4096;

struct Figures {
    int accepted = 0;
    int refused = 0;
    std::vector<std::string> findings;
    double slowestSeconds = 0;
    double largestMegabytes = 0;
};

// Resident memory of this process, from the kernel: the current size or its peak ("VmHWM"),
// whose peak is reset before each case so that each case is measured alone.
double residentMegabytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
            return std::stod(line.substr(length + 1)) / 1024.0;
        }
    }
    return 0;
}

bool resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear.flush());
}

// The watchdog ends the run when one case takes longer or grows larger than its limits: a hang
// or a runaway allocation is a finding too.
struct Watchdog {
    std::atomic<std::int64_t> started{0};  // steady-clock nanoseconds of the running case, 0 between cases
    std::atomic<double> limitSeconds{0};
    std::atomic<double> limitMegabytes{0};
    std::atomic<double> baselineMegabytes{0};
    std::atomic<bool> done{false};
    std::string current;
    std::thread thread;

    Watchdog() {
        thread = std::thread([this] {
            while (!done) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                const auto start = started.load();
                if (start == 0) continue;
                const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
                if (static_cast<double>(now - start) / 1e9 > limitSeconds) {
                    std::fprintf(stderr, "hostile-files: %s took more than %.1f s; the case is kept\n", current.c_str(), limitSeconds.load());
                    std::_Exit(3);
                }
                const double grown = residentMegabytes("VmRSS") - baselineMegabytes;
                if (grown > limitMegabytes) {
                    std::fprintf(stderr, "hostile-files: %s grew by %.0f MB, more than %.0f MB; the case is kept\n", current.c_str(), grown,
                                 limitMegabytes.load());
                    std::_Exit(4);
                }
            }
        });
    }
    ~Watchdog() {
        done = true;
        thread.join();
    }
};

void runCase(const Format& format, const fs::path& casePath, Figures& figures) {
    try {
        format.read(casePath);
        ++figures.accepted;
        return;
    } catch (const std::bad_alloc&) {
        figures.findings.push_back("out of memory");
    } catch (const std::exception& error) {
        ++figures.refused;
        if (std::strlen(error.what()) > maxErrorLength) {
            figures.findings.push_back("an error of " + std::to_string(std::strlen(error.what())) + " characters");
        }
        return;
    } catch (...) {
        figures.findings.push_back("an exception that is not an error of the program");
    }
}

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    std::string only;
    int mutations = 100;
    std::uint64_t seed = 1;
    double timeScale = defaultTimeScale;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--format") only = argv[i + 1];
        else if (option == "--mutations") mutations = std::stoi(argv[i + 1]);
        else if (option == "--seed") seed = std::stoull(argv[i + 1]);
        else if (option == "--time-scale") timeScale = std::stod(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: hostile-files [--format NAME] [--mutations N] [--seed S] [--time-scale F]\n");
            return 2;
        }
    }
#if !defined(__SANITIZE_ADDRESS__)
    // Every reader must stay within this; an allocation beyond it is a finding (std::bad_alloc).
    const rlimit memory{rlim_t{4} << 30, rlim_t{4} << 30};
    ::setrlimit(RLIMIT_AS, &memory);
#endif
    const fs::path work = fs::temp_directory_path() / ("hostile-files-" + std::to_string(::getpid()));
    fs::create_directories(work / "seeds");
    const bool measuresPeak = resetPeakResident();

    Watchdog watchdog;
    bool failed = false;
    std::printf("[\n");
    bool first = true;
    for (const auto& format : registeredFormats({fixtures, work / "seeds"})) {
        if (!only.empty() && format.name != only) continue;
        Figures figures;
        const bool folder = fs::is_directory(format.seed);
        const fs::path casePath = work / (format.name + (folder ? "" : format.seed.extension().string()));
        std::vector<std::string> originals;
        for (const auto& target : format.targets) originals.push_back(readBytes(format.seed / target));
        const std::string original = folder ? std::string() : readBytes(format.seed);
        const auto began = std::chrono::steady_clock::now();
        for (int n = 0; n < mutations; ++n) {
            Mutator mutator(seed * 1000003u + std::hash<std::string>{}(format.name) + static_cast<std::uint64_t>(n));
            fs::remove_all(casePath);
            for (const char* companion : {"-wal", "-shm", ".corrupt"}) fs::remove(fs::path(casePath.string() + companion));
            std::size_t inputBytes = 0;
            if (folder) {
                fs::copy(format.seed, casePath, fs::copy_options::recursive);
                const std::size_t pick = std::hash<std::string>{}(format.name + std::to_string(n)) % format.targets.size();
                const std::string damaged = mutator.mutate(originals[pick], format.text);
                writeBytes(casePath / format.targets[pick], damaged);
                inputBytes = damaged.size();
                for (std::size_t k = 0; k < originals.size(); ++k) inputBytes += k == pick ? 0 : originals[k].size();
            } else {
                const std::string damaged = mutator.mutate(original, format.text);
                writeBytes(casePath, damaged);
                inputBytes = damaged.size();
            }
            const double inputMegabytes = static_cast<double>(inputBytes) / (1 << 20);
            watchdog.current = format.name + " mutation " + std::to_string(n) + " (" + casePath.string() + ", " +
                               std::to_string(inputBytes) + " bytes)";
            watchdog.limitSeconds = timeScale * (format.baseSeconds + format.secondsPerMegabyte * inputMegabytes);
            watchdog.limitMegabytes = format.baseMegabytes + format.megabytesPerMegabyte * inputMegabytes;
            if (measuresPeak) resetPeakResident();
            const double baseline = residentMegabytes("VmRSS");
            watchdog.baselineMegabytes = baseline;
            const auto start = std::chrono::steady_clock::now();
            watchdog.started = start.time_since_epoch().count();
            const std::size_t findingsBefore = figures.findings.size();
            runCase(format, casePath, figures);
            watchdog.started = 0;
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            figures.slowestSeconds = std::max(figures.slowestSeconds, seconds);
            if (measuresPeak) {
                // A short peak that the watchdog's sampling missed still counts.
                const double grown = residentMegabytes("VmHWM") - baseline;
                figures.largestMegabytes = std::max(figures.largestMegabytes, grown);
                if (grown > watchdog.limitMegabytes) {
                    figures.findings.push_back("a peak of " + std::to_string(static_cast<long>(grown)) + " MB over " +
                                               std::to_string(inputBytes) + " bytes of input");
                }
            }
            if (figures.findings.size() > findingsBefore) {
                const fs::path kept = work / ("finding-" + format.name + "-" + std::to_string(n));
                fs::rename(casePath, kept);
                figures.findings.back() += " in " + kept.string();
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        std::printf("%s  {\"format\": %s, \"mutations\": %d, \"accepted\": %d, \"refused\": %d, \"seconds\": %.1f, "
                    "\"slowestCaseSeconds\": %.2f, \"largestCaseGrowthMB\": %.0f, \"peakResidentMB\": %ld, \"findings\": [",
                    first ? "" : ",\n", jsonText(format.name).c_str(), mutations, figures.accepted, figures.refused, seconds,
                    figures.slowestSeconds, figures.largestMegabytes, usage.ru_maxrss / 1024);
        for (std::size_t k = 0; k < figures.findings.size(); ++k) {
            std::printf("%s%s", k ? ", " : "", jsonText(figures.findings[k]).c_str());
        }
        std::printf("]}");
        std::fflush(stdout);
        first = false;
        failed = failed || !figures.findings.empty();
    }
    std::printf("\n]\n");
    if (!failed) fs::remove_all(work);
    return failed ? 1 : 0;
}
