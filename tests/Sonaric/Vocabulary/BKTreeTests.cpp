#include "Sonaric/Vocabulary/BKTree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <pthread.h>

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

namespace sonaric {
namespace {

/// Runs `work` on a thread with a stack of `bytes`, far below the usual 8 MB.
void onSmallStack(std::size_t bytes, const std::function<void()>& work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, bytes);
    pthread_t thread;
    auto call = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, call, const_cast<std::function<void()>*>(&work)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

TEST(BKTreeTests, DuplicateAndEquidistantTermsNeitherDeepenNorOverflow) {
    // Identical terms share one node; mutually equidistant ones (distinct single characters, all
    // at distance 1) make a chain as deep as their number, which is built, searched and freed
    // without recursing per level: all of it fits a 128 KB stack.
    std::vector<CustomVocabularyTerm> identical(3000, CustomVocabularyTerm("Kubernetes"));
    std::vector<CustomVocabularyTerm> equidistant;
    for (char32_t c = 0x4E00; c < 0x4E00 + 1500; ++c) {
        std::string utf8;
        utf8 += static_cast<char>(0xE0 | (c >> 12));
        utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
        equidistant.emplace_back(utf8);
    }
    std::size_t foundIdentical = 0, foundEquidistant = 0, foundExactly = 0;
    onSmallStack(128 * 1024, [&] {
        {
            const BKTree tree(identical);
            foundIdentical = tree.search("kubernetes", 0).size();
        }
        const BKTree tree(equidistant);
        foundEquidistant = tree.search(equidistant.back().text, 1).size();
        foundExactly = tree.search(equidistant.back().text, 0).size();
    });
    EXPECT_EQ(foundIdentical, identical.size());
    EXPECT_EQ(foundEquidistant, equidistant.size());
    EXPECT_EQ(foundExactly, 1u);
}

}  // namespace
}  // namespace sonaric
