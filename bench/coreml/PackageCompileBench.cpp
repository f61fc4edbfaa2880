// Benchmark of compiling a model package on the device: the FastConformer encoder of
// coreml_encoder_bench (about 0.6 B fp16 parameters, 1.2 GB of weights) is written as a compiled
// folder, turned into a package by tools/coreml-fixtures/packages.py (Debian's python3 with
// python3-protobuf), and compiled with MLModel::compileModel. Prints the compile time (goal
// <= 2 s) and the bytes the compile wrote, to show the weights are copied at most once; then
// loads the result to show it runs. Everything is written into a folder beside this program (the
// build folder) and removed afterwards.
//
//   coreml_package_bench [--layers N] [--keep]

#include "bench/support/BenchClock.hpp"
#include "bench/support/FastConformerWriter.hpp"
#include "Platform/CoreML/MLModel.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

using benchsupport::Clock;
using benchsupport::seconds;

namespace {

/// This process's I/O counters (/proc/self/io): bytes passed through read/write calls and bytes
/// sent to the storage layer.
std::map<std::string, double> ioCounters() {
    std::map<std::string, double> counters;
    std::ifstream in("/proc/self/io");
    std::string key;
    double value = 0;
    while (in >> key >> value) counters[key.substr(0, key.size() - 1)] = value;
    return counters;
}

}  // namespace

int main(int argc, char** argv) {
    benchsupport::FastConformerDimensions d;
    bool keep = false;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--layers" && k + 1 < argc) d.layers = std::stol(argv[++k]);
        else if (arg == "--keep") keep = true;
        else if (arg == "--help") {
            std::cout << "usage: coreml_package_bench [--layers N] [--keep] [--help]\n";
            return 0;
        } else {
            std::cerr << "usage: coreml_package_bench [--layers N] [--keep] [--help]\n";
            return 2;
        }
    }
    const auto folder = std::filesystem::canonical("/proc/self/exe").parent_path() /
                        ("package-bench-" + std::to_string(::getpid()));
    const auto compiledTwin = folder / "Encoder.mlmodelc";
    const auto package = folder / "Encoder.mlpackage";
    int status = 0;
    try {
        auto start = Clock::now();
        const std::uint64_t parameters = benchsupport::writeFastConformerEncoder(compiledTwin.string(), d);
        const auto weightBytes = static_cast<double>(std::filesystem::file_size(compiledTwin / "weights" / "weight.bin"));
        const std::string command = std::string("/usr/bin/python3 ") + MURMLY_PACKAGE_WRITER + " '" + folder.string() + "' > /dev/null";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("the package writer failed (it needs python3-protobuf: tools/install-deps.sh --tools)");
        }
        std::filesystem::remove_all(compiledTwin);
        std::printf("wrote %s: %.3f B parameters, %.2f GB of weights in %.1f s\n", package.c_str(), parameters / 1e9,
                    weightBytes / 1e9, seconds(start));
        std::fflush(stdout);

        const auto before = ioCounters();
        const double cpuBefore = benchsupport::cpuSeconds();
        start = Clock::now();
        const auto compiled = coreml::MLModel::compileModel(package);
        const double compileSeconds = seconds(start);
        const double cpu = benchsupport::cpuSeconds() - cpuBefore;
        const auto after = ioCounters();
        std::printf("compile: %.2f s (goal <= 2 s), %.2f s CPU; load average %s\n", compileSeconds, cpu, benchsupport::loadAverage().c_str());
        std::printf("bytes written by the compile: %.2f GB through write calls, %.2f GB to storage, for %.2f GB of weights "
                    "(goal: copied at most once; linked, not copied, on one file system)\n",
                    (after.at("wchar") - before.at("wchar")) / 1e9, (after.at("write_bytes") - before.at("write_bytes")) / 1e9,
                    weightBytes / 1e9);
        std::printf("compiled folder: %.2f GB of weights\n",
                    static_cast<double>(std::filesystem::file_size(compiled / "weights" / "weight.bin")) / 1e9);
        std::fflush(stdout);

        start = Clock::now();
        coreml::MLModel model(compiled);
        std::printf("load of the compiled package: %.2f s, %zu inputs, %zu outputs\n", seconds(start),
                    model.modelDescription().inputNames.size(), model.modelDescription().outputNames.size());
        std::filesystem::remove_all(compiled.parent_path());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "coreml_package_bench: %s\n", e.what());
        status = 1;
    }
    if (!keep) std::filesystem::remove_all(folder);
    return status;
}
