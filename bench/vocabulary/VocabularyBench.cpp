// vocabulary_bench [--terms N] [--spotted N] [--runs N] [--dump FILE]
//
// A 60 s transcript of 150 random words (0.4 s each) with CTC log-probabilities of 750 frames
// (0.08 s, 1025 classes) that "hear" its letters; every tenth word is a near-miss of a
// vocabulary term. Reports the time to rescore the transcript against N terms (1,000 by
// default) and to search 100 terms' token sequences in the log-probabilities. --dump writes the
// rescored text and every replacement with its scores, to compare two builds' results.

#include "bench/support/BenchClock.hpp"
#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

using benchsupport::Clock;
using benchsupport::seconds;

namespace {

constexpr int classes = 1025;
constexpr double frame = 0.08;

std::vector<int> ids(const std::string& text) {
    std::vector<int> out;
    for (char c : text) {
        if (c >= 'a' && c <= 'z') out.push_back(c - 'a');
    }
    return out;
}

std::string randomWord(std::mt19937& random, int length) {
    std::string word;
    for (int k = 0; k < length; ++k) word += static_cast<char>('a' + random() % 26);
    return word;
}

}  // namespace

int main(int argc, char** argv) {
    int termCount = 1000, spotted = 100, runs = 5;
    std::string dump;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--terms" && k + 1 < argc) termCount = std::stoi(argv[++k]);
        else if (arg == "--spotted" && k + 1 < argc) spotted = std::stoi(argv[++k]);
        else if (arg == "--runs" && k + 1 < argc) runs = std::stoi(argv[++k]);
        else if (arg == "--dump" && k + 1 < argc) dump = argv[++k];
        else if (arg == "--help") {
            std::cout << "usage: vocabulary_bench [--terms N] [--spotted N] [--runs N] [--dump FILE] [--help]\n";
            return 0;
        } else {
            std::cerr << "usage: vocabulary_bench [--terms N] [--spotted N] [--runs N] [--dump FILE] [--help]\n";
            return 2;
        }
    }
    if (termCount < 1 || runs < 1) {
        std::cerr << "vocabulary_bench: --terms and --runs must be positive\n";
        return 2;
    }
    spotted = std::min(spotted, termCount);
    std::mt19937 random(19);
    sonaric::CustomVocabularyContext vocabulary;
    for (int t = 0; t < termCount; ++t) {
        const auto text = randomWord(random, 5 + static_cast<int>(random() % 6));
        vocabulary.terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, ids(text));
    }
    std::vector<sonaric::TokenTiming> timings;
    std::vector<std::vector<float>> logProbs(750, std::vector<float>(classes, -20.0f));
    for (auto& row : logProbs) row[classes - 1] = std::log(0.9f);
    for (int w = 0; w < 150; ++w) {
        std::string word = w % 10 == 0 ? vocabulary.terms[static_cast<std::size_t>(random() % termCount)].text
                                       : randomWord(random, 3 + static_cast<int>(random() % 6));
        if (w % 10 == 0) word[0] = static_cast<char>('a' + (word[0] - 'a' + 1) % 26);  // a near miss
        const double start = w * 0.4;
        timings.push_back({"\xE2\x96\x81" + word, 0, start, start + 0.32, 1.0f});
        const auto letters = ids(word);
        for (std::size_t k = 0; k < letters.size(); ++k) {
            auto& row = logProbs[static_cast<std::size_t>(start / frame) + k / 2];
            row[classes - 1] = -20.0f;
            row[static_cast<std::size_t>(letters[k])] = std::log(0.9f);
        }
    }
    auto tokenizer = std::make_shared<sonaric::CtcTokenizer>([](const std::string& text) { return ids(text); });
    const auto rescorer = sonaric::VocabularyRescorer::create(nullptr, vocabulary, {}, tokenizer);
    const auto config = sonaric::ContextBiasingConstants::rescorerConfig(termCount);

    double best = 1e9;
    std::size_t replaced = 0;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        const auto output = rescorer.ctcTokenRescore("", timings, logProbs, frame, config.cbw, 0.5, config.minSimilarity);
        best = std::min(best, seconds(start));
        replaced = output.replacements.size();
        if (r == 0 && !dump.empty()) {
            std::ofstream out(dump);
            out << output.text << "\n";
            for (const auto& result : output.replacements) {
                out << result.originalWord << " -> " << result.replacementWord.value_or("") << " " << result.originalScore
                    << " " << result.replacementScore.value_or(0.0f) << " " << result.reason << "\n";
            }
        }
    }
    double bestSearch = 1e9;
    std::size_t detections = 0;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        detections = 0;
        for (int t = 0; t < spotted; ++t) {
            detections += sonaric::CtcKeywordSpotter::findKeywordCandidates(
                              logProbs, *vocabulary.terms[static_cast<std::size_t>(t)].ctcTokenIds, true, -15.0f)
                              .size();
        }
        bestSearch = std::min(bestSearch, seconds(start));
    }
    std::printf("{\"terms\": %d, \"rescoreSeconds\": %.4f, \"replacements\": %zu, \"searchedTerms\": %d, "
                "\"searchSeconds\": %.4f, \"detections\": %zu}\n",
                termCount, best, replaced, spotted, bestSearch, detections);
    return 0;
}
