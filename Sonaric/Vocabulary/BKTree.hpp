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
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::map<int, std::unique_ptr<Node>> children;
    };

    static std::unique_ptr<Node> buildNode(std::vector<const CustomVocabularyTerm*> terms);

    std::shared_ptr<const Node> root_;
    int termCount_ = 0;
};

}  // namespace sonaric
