#pragma once

#include "Sonaric/Vocabulary/CustomVocabularyTerm.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sonaric {

/// Burkhard-Keller tree over vocabulary terms keyed by the edit distance (in user-perceived
/// characters) between their lower-cased texts; a search finds every term within a distance
/// without comparing the query with all terms.
class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;
        int distance = 0;
    };

    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    /// Depth-first; the order among siblings is not defined, so callers sort when they need to.
    /// A negative distance finds nothing.
    std::vector<SearchResult> search(const std::string& query, int maxDistance) const;
    bool isEmpty() const { return root_ == nullptr; }
    int count() const { return termCount_; }

private:
    struct Entry {
        CustomVocabularyTerm term;
        std::string normalizedText;
    };
    /// Terms at distance 0 from each other (duplicates, canonically equal texts) share a node, so
    /// repeated terms never deepen the tree.
    struct Node {
        std::vector<Entry> entries;
        std::map<int, std::unique_ptr<Node>> children;
    };
    /// Frees a tree without recursing once per level: mutually equidistant terms (all the
    /// single letters, say) make a chain as deep as their number.
    static void destroy(const Node* root);

    std::shared_ptr<const Node> root_;
    int termCount_ = 0;
};

}  // namespace sonaric
