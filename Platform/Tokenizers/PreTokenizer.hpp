#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tokenizers {

/// Normalisation and splitting of ordinary text into the pieces BPE works on: an optional NFC
/// step, then every configured split pattern in turn, each match and each gap its own piece.
class PreTokenizer {
public:
    /// Reads the "normalizer" and "pre_tokenizer" objects of tokenizer.json.
    PreTokenizer(const nlohmann::json& normalizer, const nlohmann::json& preTokenizer);
    ~PreTokenizer();
    PreTokenizer(const PreTokenizer&) = delete;
    PreTokenizer& operator=(const PreTokenizer&) = delete;

    /// Pieces of `text` (UTF-8; ill-formed bytes become U+FFFD), in order, as UTF-8.
    std::vector<std::string> split(const std::string& text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tokenizers
