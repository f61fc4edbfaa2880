#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace whisper {

/// Token strings and the ids of the special tokens of a Whisper model. Ids below `eot` are text
/// tokens whose byte strings come from the model file; the rest are special.
class Vocabulary {
public:
    /// The special ids follow from the vocabulary size: 51864 is English-only, 51865 multilingual
    /// with 99 languages, 51866 multilingual with 100 (large-v3 and turbo).
    static std::optional<Vocabulary> forSize(int nVocab);

    int size() const { return nVocab_; }
    bool isMultilingual() const { return nVocab_ >= 51865; }
    int languageCount() const { return languageCount_; }

    int eot() const { return eot_; }
    int sot() const { return sot_; }
    int translate() const { return translate_; }
    int transcribe() const { return transcribe_; }
    int startOfLm() const { return solm_; }
    int startOfPrevious() const { return prev_; }
    int noSpeech() const { return noSpeech_; }
    int noTimestamps() const { return noTimestamps_; }
    int timestampBegin() const { return beg_; }

    /// The token of a language index (0 = "en"); the caller checks the index.
    int languageToken(int languageIndex) const { return sot_ + 1 + languageIndex; }

    /// Byte strings of the text tokens; entry i is token i. Set by the model loader.
    void setTokenBytes(std::vector<std::string> strings) { strings_ = std::move(strings); }
    std::size_t storedStrings() const { return strings_.size(); }

    /// The raw bytes of a text token; empty for special tokens and ids out of range.
    std::string_view bytes(int token) const;

    /// A printable name for any token: its bytes for text tokens, "[_TT_k]"-style names otherwise.
    std::string displayName(int token) const;

    /// Language index for a short code ("en" -> 0), only among the languages this model knows.
    std::optional<int> languageIndex(std::string_view code) const;

    /// The 100 language codes in token order.
    static const std::vector<std::string_view>& languageCodes();

private:
    int nVocab_ = 0;
    int languageCount_ = 0;
    int eot_ = 0;
    int sot_ = 0;
    int translate_ = 0;
    int transcribe_ = 0;
    int solm_ = 0;
    int prev_ = 0;
    int noSpeech_ = 0;
    int noTimestamps_ = 0;
    int beg_ = 0;
    std::vector<std::string> strings_;
};

}  // namespace whisper
