#include "Sonaric/Vocabulary/BKTree.hpp"

#include "Sonaric/Support/StringUtils.hpp"

#include <utility>

namespace sonaric {

// Bucketing the terms by their distance to a node's first term, in input order, gives the tree
// that inserting them one by one would give. The buckets are worked off a list rather than by
// recursion, and each term waits in exactly one bucket, so neither the stack nor the memory
// grows with the depth of the tree.
BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<int>(terms.size())) {
    if (terms.empty()) return;
    auto root = std::make_unique<Node>();
    struct Pending {
        Node* node;
        std::vector<const CustomVocabularyTerm*> terms;
    };
    std::vector<Pending> work;
    {
        std::vector<const CustomVocabularyTerm*> all;
        all.reserve(terms.size());
        for (const auto& term : terms) all.push_back(&term);
        work.push_back({root.get(), std::move(all)});
    }
    while (!work.empty()) {
        auto [node, pending] = std::move(work.back());
        work.pop_back();
        const CustomVocabularyTerm& first = *pending.front();
        node->entries.push_back({first, first.textLowercased});
        std::map<int, std::vector<const CustomVocabularyTerm*>> buckets;
        for (std::size_t i = 1; i < pending.size(); ++i) {
            const int distance = StringUtils::levenshteinDistance(node->entries.front().normalizedText, pending[i]->textLowercased);
            if (distance == 0) {
                node->entries.push_back({*pending[i], pending[i]->textLowercased});
            } else {
                buckets[distance].push_back(pending[i]);
            }
        }
        pending = {};
        for (auto& [distance, bucket] : buckets) {
            auto& child = node->children[distance];
            child = std::make_unique<Node>();
            work.push_back({child.get(), std::move(bucket)});
        }
    }
    root_ = std::shared_ptr<const Node>(root.release(), &BKTree::destroy);
}

void BKTree::destroy(const Node* root) {
    std::vector<std::unique_ptr<Node>> stack;
    stack.emplace_back(const_cast<Node*>(root));
    while (!stack.empty()) {
        auto node = std::move(stack.back());
        stack.pop_back();
        for (auto& [distance, child] : node->children) stack.push_back(std::move(child));
    }
}

std::vector<BKTree::SearchResult> BKTree::search(const std::string& query, int maxDistance) const {
    std::vector<SearchResult> results;
    if (!root_ || maxDistance < 0) return results;
    const std::string lowered = lowercasedText(query);
    std::vector<const Node*> stack{root_.get()};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        const int d = StringUtils::levenshteinDistance(lowered, node->entries.front().normalizedText);
        if (d <= maxDistance) {
            for (const auto& entry : node->entries) results.push_back({entry.term, entry.normalizedText, d});
        }
        for (auto it = node->children.lower_bound(std::max(0, d - maxDistance));
             it != node->children.end() && it->first <= d + maxDistance; ++it) {
            stack.push_back(it->second.get());
        }
    }
    return results;
}

}  // namespace sonaric
