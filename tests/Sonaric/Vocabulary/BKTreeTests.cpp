#include "Sonaric/Vocabulary/BKTree.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace sonaric {
namespace {

std::vector<std::string> texts(std::vector<BKTree::SearchResult> results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.term.text + "@" + std::to_string(r.distance));
    std::sort(out.begin(), out.end());
    return out;
}

TEST(BKTreeTests, EmptyTreeFindsNothing) {
    const BKTree tree({});
    EXPECT_TRUE(tree.isEmpty());
    EXPECT_EQ(tree.count(), 0);
    EXPECT_TRUE(tree.search("anything", 10).empty());
}

TEST(BKTreeTests, SearchesFindDuplicatesAndRespectTheBound) {
    const BKTree tree({CustomVocabularyTerm("Varga"), CustomVocabularyTerm("varga"), CustomVocabularyTerm("Vorga"),
                       CustomVocabularyTerm("New York"), CustomVocabularyTerm("Grafana")});
    EXPECT_EQ(tree.count(), 5);
    struct Case {
        std::string query;
        int maxDistance;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"VARGA", 0, {"Varga@0", "varga@0"}},
        {"VARGA", 1, {"Varga@0", "Vorga@1", "varga@0"}},
        {"VARGA", -1, {}},
        // The query is only lower-cased: the space and the period count as characters.
        {"new-york.", 1, {}},
        {"new-york.", 2, {"New York@2"}},
        {"grafna", 1, {"Grafana@1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts(tree.search(c.query, c.maxDistance)), c.expected) << c.query;
}

TEST(BKTreeTests, SearchMatchesLinearScanOnAnyBound) {
    std::vector<CustomVocabularyTerm> terms;
    for (const char* text : {"anneliese", "annalisa", "anna", "lisa", "analysis", "kubernetes", "kube", "cube", "tube",
                             "grafana", "graphana", "loki", "lucky"}) {
        terms.emplace_back(text);
    }
    const BKTree tree(terms);
    for (const char* query : {"annelise", "cubes", "graf", "lokki", "x"}) {
        for (int k = 0; k <= 4; ++k) {
            std::vector<BKTree::SearchResult> linear;
            for (const auto& term : terms) {
                const BKTree single({term});
                for (auto& r : single.search(query, k)) linear.push_back(r);
            }
            EXPECT_EQ(texts(tree.search(query, k)), texts(linear)) << query << " " << k;
        }
    }
}

}  // namespace
}  // namespace sonaric
