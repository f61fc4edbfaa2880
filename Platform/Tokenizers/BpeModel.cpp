#include "Platform/Tokenizers/BpeModel.hpp"

#include <queue>

#include <nlohmann/json.hpp>

#include "Platform/Tokenizers/ByteLevelAlphabet.hpp"
#include "Platform/Tokenizers/TokenizerError.hpp"

namespace tokenizers {
namespace {

constexpr std::size_t cacheLimit = 65536;

}  // namespace

BpeModel::BpeModel(const nlohmann::json& model) {
    if (model.value("type", "") != "BPE") {
        throw TokenizerError(TokenizerError::Kind::unsupported, "model type \"" + model.value("type", "") + "\"");
    }
    if (model.value("byte_fallback", false)) throw TokenizerError(TokenizerError::Kind::unsupported, "BPE byte fallback");
    const auto prefix = model.value("continuing_subword_prefix", nlohmann::json());
    const auto suffix = model.value("end_of_word_suffix", nlohmann::json());
    if ((prefix.is_string() && !prefix.get<std::string>().empty()) || (suffix.is_string() && !suffix.get<std::string>().empty())) {
        throw TokenizerError(TokenizerError::Kind::unsupported, "BPE sub-word prefixes or suffixes");
    }
    ignoreMerges_ = model.value("ignore_merges", false);

    const auto& alphabet = ByteLevelAlphabet::shared();
    const auto& vocab = model.at("vocab");
    if (!vocab.is_object()) throw TokenizerError(TokenizerError::Kind::invalidFile, "\"vocab\" is not an object");
    for (const auto& [text, value] : vocab.items()) {
        const auto id = value.get<std::int64_t>();
        if (id < 0 || id > 16'000'000) throw TokenizerError(TokenizerError::Kind::invalidFile, "vocabulary id out of range: " + text);
        const auto raw = alphabet.bytes(text);
        if (!raw) continue;  // a token no byte sequence can produce
        if (static_cast<std::size_t>(id) >= bytesOfId_.size()) {
            bytesOfId_.resize(id + 1);
            present_.resize(id + 1, false);
        }
        bytesOfId_[id] = *raw;
        present_[id] = true;
        idOfBytes_.emplace(*raw, static_cast<std::int32_t>(id));
    }
    for (int byte = 0; byte < 256; ++byte) {
        if (!idOfBytes_.count(std::string(1, static_cast<char>(byte)))) {
            throw TokenizerError(TokenizerError::Kind::invalidFile, "vocabulary lacks the token of byte " + std::to_string(byte));
        }
    }

    std::int32_t rank = 0;
    for (const auto& entry : model.at("merges")) {
        std::string left, right;
        if (entry.is_string()) {
            const auto& text = entry.get_ref<const std::string&>();
            const auto space = text.find(' ');
            if (space == std::string::npos) throw TokenizerError(TokenizerError::Kind::invalidFile, "merge without a space: " + text);
            left = text.substr(0, space);
            right = text.substr(space + 1);
        } else if (entry.is_array() && entry.size() == 2) {
            left = entry[0].get<std::string>();
            right = entry[1].get<std::string>();
        } else {
            throw TokenizerError(TokenizerError::Kind::invalidFile, "merge entry " + std::to_string(rank));
        }
        const auto leftBytes = alphabet.bytes(left), rightBytes = alphabet.bytes(right);
        if (leftBytes && rightBytes) {
            const auto l = idOfBytes_.find(*leftBytes), r = idOfBytes_.find(*rightBytes);
            const auto joined = idOfBytes_.find(*leftBytes + *rightBytes);
            if (l != idOfBytes_.end() && r != idOfBytes_.end() && joined != idOfBytes_.end()) {
                merges_.emplace(pairKey(l->second, r->second), Merge{rank, joined->second});
            }
        }
        ++rank;
    }
}

const std::string* BpeModel::bytes(std::int32_t id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= bytesOfId_.size() || !present_[id]) return nullptr;
    return &bytesOfId_[id];
}

std::optional<std::int32_t> BpeModel::id(const std::string& bytes) const {
    const auto found = idOfBytes_.find(bytes);
    if (found == idOfBytes_.end()) return std::nullopt;
    return found->second;
}

std::vector<std::int32_t> BpeModel::encode(const std::string& piece) const {
    if (ignoreMerges_) {
        if (const auto whole = id(piece)) return {*whole};
    }
    {
        std::lock_guard lock(cacheMutex_);
        const auto cached = cache_.find(piece);
        if (cached != cache_.end()) return cached->second;
    }
    auto ids = merge(piece);
    std::lock_guard lock(cacheMutex_);
    if (cache_.size() >= cacheLimit) cache_.clear();
    cache_.emplace(piece, ids);
    return ids;
}

// Lowest-ranked adjacent pair first, leftmost among equals, until no pair merges. Symbols form a
// linked list; queue entries made stale by an earlier merge are recognised and skipped.
std::vector<std::int32_t> BpeModel::merge(const std::string& piece) const {
    struct Symbol {
        std::int32_t id;
        int prev;
        int next;
        bool alive;
    };
    std::vector<Symbol> symbols;
    symbols.reserve(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i) {
        symbols.push_back({idOfBytes_.at(std::string(1, piece[i])), static_cast<int>(i) - 1,
                           i + 1 < piece.size() ? static_cast<int>(i) + 1 : -1, true});
    }
    struct Candidate {
        std::int32_t rank;
        int position;
        std::int32_t left;
        std::int32_t right;
        std::int32_t result;
        bool operator>(const Candidate& other) const {
            return rank != other.rank ? rank > other.rank : position > other.position;
        }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto consider = [&](int position) {
        if (position < 0 || symbols[position].next < 0) return;
        const auto& left = symbols[position];
        const auto& right = symbols[left.next];
        const auto found = merges_.find(pairKey(left.id, right.id));
        if (found != merges_.end()) queue.push({found->second.rank, position, left.id, right.id, found->second.result});
    };
    for (int i = 0; i + 1 < static_cast<int>(symbols.size()); ++i) consider(i);

    while (!queue.empty()) {
        const Candidate top = queue.top();
        queue.pop();
        auto& left = symbols[top.position];
        if (!left.alive || left.id != top.left || left.next < 0 || symbols[left.next].id != top.right) continue;
        auto& right = symbols[left.next];
        left.id = top.result;
        right.alive = false;
        left.next = right.next;
        if (right.next >= 0) symbols[right.next].prev = top.position;
        consider(left.prev);
        consider(top.position);
    }
    std::vector<std::int32_t> ids;
    for (int i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[i].next) ids.push_back(symbols[i].id);
    return ids;
}

}  // namespace tokenizers
