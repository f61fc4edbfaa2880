// json_reading_bench [--shape wide|deep|all] [--megabytes 1,2,4,8] [--runs N]
//
// Parses JSON texts of N MB written at run time with the reader every outside JSON file goes
// through (the default limits: 64 MB, 64 levels). "wide" is the shape of a large custom
// vocabulary, {"terms":[{"text":"t0000000"}, …]}: one array of many small objects. "deep" is an
// array of records, objects and arrays in turn, nested so that the text reaches the depth limit.
// Reports, for each size and shape, the first run (what a load sees: the memory for the value is
// new to the process, so give one size per run for that figure) and the best of the runs (memory
// reused) in MB/s; a parse that is linear in the text keeps the figures flat as the size grows.

#include "bench/support/BenchClock.hpp"
#include "bench/support/VocabularyJson.hpp"
#include "Platform/Foundation/JsonReading.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using benchsupport::Clock;
using benchsupport::seconds;

namespace {

std::string deep(std::size_t bytes, int maxDepth) {
    std::string open, close;
    for (int level = 1; level < maxDepth; ++level) {  // the enclosing array is the last level
        open += level % 2 ? R"({"a":)" : "[";
        close += level % 2 ? "}" : "]";
    }
    std::reverse(close.begin(), close.end());
    std::string text = "[";
    for (std::size_t n = 0;; ++n) {
        const std::string record = (n ? "," : "") + open + std::to_string(n) + close;
        if (text.size() + record.size() + 1 > bytes) break;
        text += record;
    }
    return text + "]";
}

}  // namespace

int main(int argc, char** argv) {
    std::string shape = "all";
    std::vector<double> sizes{1, 2, 4, 8};
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--shape") {
            shape = argv[i + 1];
        } else if (flag == "--megabytes") {
            sizes.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stod(item));
        } else if (flag == "--runs") {
            runs = std::stoi(argv[i + 1]);
        } else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    const foundation::JsonLimits limits;
    std::printf("load average %s\n", benchsupport::loadAverage().c_str());
    for (const std::string name : {"wide", "deep"}) {
        if (shape != "all" && shape != name) continue;
        for (const double megabytes : sizes) {
            const auto bytes = std::min(static_cast<std::size_t>(megabytes * (1 << 20)), limits.maxBytes);
            const std::string text = name == "wide" ? benchsupport::vocabularyJson(bytes) : deep(bytes, limits.maxDepth);
            double first = 0;
            double best = 0;
            std::size_t elements = 0;
            for (int run = 0; run < runs; ++run) {
                const auto start = Clock::now();
                const auto value = foundation::JsonReading::parse(text, name, limits);
                const double took = seconds(start);
                first = run == 0 ? took : first;
                best = run == 0 ? took : std::min(best, took);
                elements = value.is_array() ? value.size() : value["terms"].size();
            }
            const double mb = static_cast<double>(text.size()) / (1 << 20);
            std::printf("%s %6.1f MB (%zu records): first %8.3f s, %7.1f MB/s; best %8.3f s, %7.1f MB/s\n", name.c_str(), mb,
                        elements, first, mb / first, best, mb / best);
            std::fflush(stdout);
        }
    }
    std::printf("peak memory %.0f MB\n", benchsupport::peakMemoryGB() * 1024);
    return 0;
}
