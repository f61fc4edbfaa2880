#include "bench/support/ComputeVariants.hpp"

#include "bench/support/BenchClock.hpp"

#include "Platform/Compute/Int8Product.hpp"
#include "Platform/Compute/PreparedWeights.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace benchsupport {

namespace {

// The first `threads` processors of those this process may run on.
void confineTo(int threads) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < threads; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    ::sched_setaffinity(0, sizeof chosen, &chosen);
}

// The variant this process runs as (a child), for the processes it starts in turn.
std::string variantPath;
std::string variantThreads;

// Runs this program with `arguments` after its name and waits; whether it ran and exited with 0.
bool runSelf(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{std::filesystem::read_symlink("/proc/self/exe").string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> childArgv;
    for (auto& a : all) childArgv.push_back(a.data());
    childArgv.push_back(nullptr);
    pid_t pid = 0;
    int childStatus = 0;
    return posix_spawn(&pid, childArgv[0], nullptr, nullptr, childArgv.data(), environ) == 0 && waitpid(pid, &childStatus, 0) >= 0 &&
           WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0;
}

}  // namespace

int runInThisVariant(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"--variant", variantPath, variantThreads};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::fflush(stdout);
    return runSelf(all) ? 0 : 1;
}

std::string usageWithVariants(const std::string& usage) {
    return usage +
           "  --variant fp32|bf16|int8|bf16-every THREADS\n"
           "      first of all: run only that product path, on THREADS processors (without it, the\n"
           "      benchmark runs itself once per path and for 8 and 2 threads, each in a child process)\n"
           "  --help  this text\n";
}

int computeVariants(int& argc, char** argv, bool& runs, const std::string& usage) {
    for (int k = 1; k < argc; ++k) {
        if (std::string(argv[k]) == "--help") {
            std::fputs(usageWithVariants(usage).c_str(), stdout);
            runs = true;
            return 0;
        }
    }
    if (argc >= 4 && std::string(argv[1]) == "--variant") {
        const std::string path = argv[2];
        // bf16 (int8 on a processor without BF16 units) is the product's default path: reduced
        // precision where the precision rule allows it (small models keep fp32); bf16-every puts
        // every model on it.
        ::unsetenv("MURMLY_COMPUTE_FP32");
        ::unsetenv("MURMLY_COMPUTE_REDUCED_EVERY_MODEL");
        if (path == "fp32") ::setenv("MURMLY_COMPUTE_FP32", "1", 1);
        else if (path == "bf16-every") ::setenv("MURMLY_COMPUTE_REDUCED_EVERY_MODEL", "1", 1);
        confineTo(std::stoi(argv[3]));
        variantPath = path;
        variantThreads = argv[3];
        for (int k = 4; k <= argc; ++k) argv[k - 3] = argv[k];
        argc -= 3;
        runs = false;
        return 0;
    }
    runs = true;
    std::vector<std::string> paths{"fp32"};
    if (compute::reducedPrecisionAvailable()) {
        paths.push_back("bf16");
    } else if (compute::Int8Product::available()) {
        paths.push_back("int8");
    }
    int status = 0;
    for (const int threads : {8, 2}) {
        for (const auto& path : paths) {
            std::printf("=== %s products, %d threads (load average before: %s)\n", path.c_str(), threads, loadAverage().c_str());
            std::fflush(stdout);
            std::vector<std::string> arguments{"--variant", path, std::to_string(threads)};
            for (int k = 1; k < argc; ++k) arguments.emplace_back(argv[k]);
            if (!runSelf(arguments)) status = 1;
            std::printf("    (load average after: %s)\n", loadAverage().c_str());
        }
    }
    return status;
}

}  // namespace benchsupport
