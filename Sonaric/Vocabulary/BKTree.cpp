#include "Sonaric/Vocabulary/BKTree.hpp"

#include "Sonaric/Support/StringUtils.hpp"

namespace sonaric {

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<int>(terms.size())) {
    std::vector<const CustomVocabularyTerm*> pointers;
    for (const auto& term : terms) pointers.push_back(&term);
    root_ = buildNode(std::move(pointers));
}

// Bucketing by distance to the first term, in input order, gives the tree that inserting the
// terms one by one would give, without recursion depth growing per insert.
std::unique_ptr<BKTree::Node> BKTree::buildNode(std::vector<const CustomVocabularyTerm*> terms) {
    if (terms.empty()) return nullptr;
    auto node = std::make_unique<Node>(Node{*terms.front(), terms.front()->textLowercased, {}});
    std::map<int, std::vector<const CustomVocabularyTerm*>> buckets;
    for (std::size_t i = 1; i < terms.size(); ++i) {
        buckets[StringUtils::levenshteinDistance(node->normalizedText, terms[i]->textLowercased)].push_back(terms[i]);
    }
    for (auto& [distance, bucket] : buckets) node->children[distance] = buildNode(std::move(bucket));
    return node;
}

std::vector<BKTree::SearchResult> BKTree::search(const std::string& query, int maxDistance) const {
    std::vector<SearchResult> results;
    if (!root_ || maxDistance < 0) return results;
    const std::string lowered = lowercasedText(query);
    std::vector<const Node*> stack{root_.get()};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        const int d = StringUtils::levenshteinDistance(lowered, node->normalizedText);
        if (d <= maxDistance) results.push_back({node->term, node->normalizedText, d});
        for (auto it = node->children.lower_bound(std::max(0, d - maxDistance));
             it != node->children.end() && it->first <= d + maxDistance; ++it) {
            stack.push_back(it->second.get());
        }
    }
    return results;
}

}  // namespace sonaric
