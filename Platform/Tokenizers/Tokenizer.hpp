#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Tokenizers/AddedToken.hpp"
#include "Platform/Tokenizers/ChatMessage.hpp"

namespace tokenizers {

class BpeModel;
class ChatTemplate;
class PreTokenizer;

/// A tokenizer read from a model folder's tokenizer.json and tokenizer_config.json. Thread-safe
/// for concurrent use once loaded.
class Tokenizer {
public:
    /// Loads `folder`/tokenizer.json and, when present, `folder`/tokenizer_config.json.
    static std::shared_ptr<Tokenizer> load(const std::filesystem::path& folder);

    Tokenizer(const std::filesystem::path& tokenizerJson, const std::optional<std::filesystem::path>& tokenizerConfig);
    ~Tokenizer();

    /// Token ids of `text` with every added token's text recognised as that token.
    std::vector<std::int32_t> encode(std::string_view text) const;
    /// Token ids of `text` as plain text: the text of a control token stays text.
    std::vector<std::int32_t> encodeOrdinary(std::string_view text) const;

    /// The text of `ids`; ill-formed UTF-8 becomes U+FFFD. Throws for an id the tokenizer lacks.
    std::string decode(const std::vector<std::int32_t>& ids, bool skipSpecialTokens = false) const;
    /// The raw bytes of one token (possibly part of a character), or the added token's text.
    const std::string& tokenBytes(std::int32_t id) const;
    bool isSpecial(std::int32_t id) const;
    /// Whether `id` names a token (ordinary or added).
    bool contains(std::int32_t id) const;

    std::optional<std::int32_t> tokenId(const std::string& tokenText) const;
    /// The end-of-sequence token of tokenizer_config.json, when it names one.
    std::optional<std::int32_t> eosTokenId() const { return eosTokenId_; }
    /// One more than the highest id.
    std::size_t size() const;

    /// The prompt of `messages` under the model's chat template, ready for generation. Message
    /// texts are encoded as plain text.
    std::vector<std::int32_t> applyChatTemplate(const std::vector<ChatMessage>& messages,
                                                bool addGenerationPrompt = true) const;

private:
    void encodeText(std::string_view text, std::vector<std::int32_t>& out) const;

    std::unique_ptr<BpeModel> model_;
    std::unique_ptr<PreTokenizer> preTokenizer_;
    std::unique_ptr<ChatTemplate> chatTemplate_;
    std::vector<AddedToken> addedTokens_;                  // longest content first
    std::unordered_map<std::int32_t, std::size_t> addedById_;
    std::optional<std::int32_t> eosTokenId_;
};

}  // namespace tokenizers
