// vocabulary_load_bench [--form lines|nul|json] [--megabytes N] [--runs N]
//
// Loading a vocabulary of N MB (4 by default) written at run time: "lines" is a simple text
// vocabulary of short lines "term123456: alias123456" (about 24 bytes each), "nul" one line of NUL
// bytes (a damaged file: a single term far over the length a term may have), "json" a JSON
// vocabulary of minimal terms {"text":"t0000000"} (21 bytes each). Reports the time of each load,
// the terms kept and the peak memory of the process against the file's size.

#include "bench/support/BenchClock.hpp"
#include "bench/support/VocabularyJson.hpp"
#include "Sonaric/Vocabulary/CustomVocabularyContext.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

using benchsupport::Clock;
using benchsupport::seconds;

int main(int argc, char** argv) {
    std::string form = "lines";
    double megabytes = 4;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--form") form = argv[i + 1];
        else if (flag == "--megabytes") megabytes = std::stod(argv[i + 1]);
        else if (flag == "--runs") runs = std::stoi(argv[i + 1]);
        else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    const auto bytes = static_cast<std::size_t>(megabytes * (1 << 20));
    const auto file = std::filesystem::temp_directory_path() /
                      ("vocabulary-load-bench-" + std::to_string(::getpid()) + (form == "json" ? ".json" : ".txt"));
    {
        std::ofstream out(file, std::ios::binary);
        if (form == "json") {
            out << benchsupport::vocabularyJson(bytes);
        } else if (form == "nul") {
            out << std::string(bytes, '\0');
        } else {
            std::string text;
            for (std::size_t n = 0;; ++n) {
                const std::string line = "term" + std::to_string(n) + ": alias" + std::to_string(n) + "\n";
                if (text.size() + line.size() > bytes) break;
                text += line;
            }
            out << text;
        }
    }
    const double before = benchsupport::peakMemoryGB();
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        const auto vocabulary = form == "json" ? sonaric::CustomVocabularyContext::load(file)
                                               : sonaric::CustomVocabularyContext::loadFromSimpleFormat(file);
        std::printf("load %d: %.3f s, %zu terms\n", run + 1, seconds(start), vocabulary.terms.size());
    }
    std::filesystem::remove(file);
    std::printf("file %.1f MB (%s), peak memory %.0f MB (%.0f MB before loading)\n", static_cast<double>(bytes) / (1 << 20),
                form.c_str(), benchsupport::peakMemoryGB() * 1024, before * 1024);
    return 0;
}
