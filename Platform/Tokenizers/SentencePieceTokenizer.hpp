#pragma once

#include "Platform/Tokenizers/UnigramSegmenter.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tokenizers {

/// A SentencePiece-style tokenizer.json: pieces over characters (not bytes), words marked by
/// "▁" (a Metaspace pre-tokenizer, or Prepend and Replace normalisers), and either model type
/// of the format: Unigram (the most probable segmentation of each word) or BPE (ranked merges of
/// characters). Characters no piece covers become "<0xXX>" byte pieces when the model has byte
/// fallback, else one unknown token per run of them. Components it does not know are a
/// TokenizerError (unsupported) at load, never a silently different encoding.
class SentencePieceTokenizer {
public:
    /// Throws TokenizerError: fileNotFound, invalidFile, unsupported.
    static std::shared_ptr<SentencePieceTokenizer> load(const std::filesystem::path& tokenizerJson);
    explicit SentencePieceTokenizer(const nlohmann::json& document);

    /// Whether a tokenizer.json document describes a SentencePiece-style model: Unigram, or BPE
    /// without the byte-level pre-tokenizer of the byte-level reader (Tokenizer).
    static bool isSentencePiece(const nlohmann::json& document);

    /// Token ids of `text`, without special tokens.
    std::vector<std::int32_t> encode(std::string_view text) const;

private:
    struct Merge {
        std::int32_t rank;
        std::int32_t result;
    };
    void readUnigram(const nlohmann::json& model);
    void readBpe(const nlohmann::json& model);
    void readNormalizer(const nlohmann::json& normalizer);
    void readPreTokenizer(const nlohmann::json& preTokenizer);
    static void checkDecoder(const nlohmann::json& decoder);

    void encodeWord(const std::string& word, std::vector<std::int32_t>& out) const;
    void segmentUnigram(const std::string& word, std::vector<std::int32_t>& out) const;
    void mergeBpe(const std::string& word, std::vector<std::int32_t>& out) const;
    std::optional<std::int32_t> pieceId(std::string_view piece) const;
    /// The byte pieces of `bytes` when byte fallback covers them all; else false.
    bool appendBytes(std::string_view bytes, std::vector<std::int32_t>& out) const;

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    bool bpe_ = false;
    UnigramSegmenter unigram_;
    /// The BPE pieces, looked up by views into the word being encoded, without a copy per candidate.
    std::unordered_map<std::string, std::int32_t, TextHash, std::equal_to<>> pieces_;
    std::int32_t unkId_ = -1;
    double unkScore_ = 0;
    bool byteFallback_ = false;
    bool fuseUnknown_ = true;
    std::unordered_map<std::uint64_t, Merge> merges_;
    /// Replace steps (pattern, content) and Prepend steps (empty, prefix), in the file's order.
    std::vector<std::pair<std::string, std::string>> normalizers_;
    std::string metaspace_;  // empty: no Metaspace pre-tokenizer
    bool metaspacePrepend_ = false;
    bool metaspaceSplit_ = true;
};

}  // namespace tokenizers
