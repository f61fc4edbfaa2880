#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tokenizers {

/// A SentencePiece-style Unigram tokenizer.json: pieces with log-probability scores, words
/// marked by "▁" (Metaspace pre-tokenizer, or Replace and Prepend normalisers), the most
/// probable segmentation of each word, and byte fallback ("<0xXX>" pieces) for characters no
/// piece covers. Components it does not know are a TokenizerError (unsupported) at load.
class UnigramTokenizer {
public:
    /// Throws TokenizerError: fileNotFound, invalidFile, unsupported.
    static std::shared_ptr<UnigramTokenizer> load(const std::filesystem::path& tokenizerJson);
    explicit UnigramTokenizer(const nlohmann::json& document);

    /// Whether a tokenizer.json document describes a Unigram model.
    static bool isUnigram(const nlohmann::json& document);

    /// Token ids of `text`, without special tokens.
    std::vector<std::int32_t> encode(std::string_view text) const;

private:
    struct Piece {
        std::int32_t id;
        double score;
    };
    void segment(const std::string& word, std::vector<std::int32_t>& out) const;

    std::unordered_map<std::string, Piece> pieces_;
    std::size_t longestPiece_ = 0;
    std::int32_t unkId_ = -1;
    double unkScore_ = 0;
    bool byteFallback_ = false;
    std::vector<std::pair<std::string, std::string>> replacements_;
    std::string prepend_;
    std::string metaspace_;        // empty: no Metaspace pre-tokenizer
    bool metaspacePrepend_ = false;
    bool metaspaceSplit_ = true;
};

}  // namespace tokenizers
