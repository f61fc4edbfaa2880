#include "Platform/Whisper/Vocabulary.hpp"

namespace whisper {

const std::vector<std::string_view>& Vocabulary::languageCodes() {
    static const std::vector<std::string_view> codes = {
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
        "it", "id", "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
        "th", "ur", "hr", "bg", "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
        "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
        "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
        "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
        "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
    };
    return codes;
}

std::optional<Vocabulary> Vocabulary::forSize(int nVocab) {
    if (nVocab != 51864 && nVocab != 51865 && nVocab != 51866) {
        return std::nullopt;
    }
    Vocabulary v;
    v.nVocab_ = nVocab;
    // English-only ids; multilingual files shift eot/sot by one and the task and timestamp
    // tokens by the number of languages beyond 98.
    v.eot_ = 50256;
    v.sot_ = 50257;
    v.translate_ = 50357;
    v.transcribe_ = 50358;
    v.solm_ = 50359;
    v.prev_ = 50360;
    v.noSpeech_ = 50361;
    v.noTimestamps_ = 50362;
    v.beg_ = 50363;
    if (v.isMultilingual()) {
        v.languageCount_ = nVocab - 51765 - 1;
        const int shift = v.languageCount_ - 98;
        v.eot_ += 1;
        v.sot_ += 1;
        v.translate_ += shift;
        v.transcribe_ += shift;
        v.solm_ += shift;
        v.prev_ += shift;
        v.noSpeech_ += shift;
        v.noTimestamps_ += shift;
        v.beg_ += shift;
    }
    return v;
}

std::string_view Vocabulary::bytes(int token) const {
    if (token < 0 || token >= eot_ || static_cast<std::size_t>(token) >= strings_.size()) {
        return {};
    }
    return strings_[static_cast<std::size_t>(token)];
}

std::string Vocabulary::displayName(int token) const {
    if (token >= 0 && token < eot_) {
        return std::string(bytes(token));
    }
    if (token == eot_) return "[_EOT_]";
    if (token == sot_) return "[_SOT_]";
    if (token == translate_) return "[_TRANSLATE_]";
    if (token == transcribe_) return "[_TRANSCRIBE_]";
    if (token == solm_) return "[_SOLM_]";
    if (token == prev_) return "[_PREV_]";
    if (token == noSpeech_) return "[_NOSP_]";
    if (token == noTimestamps_) return "[_NOT_]";
    if (token >= beg_ && token < nVocab_) return "[_TT_" + std::to_string(token - beg_) + "]";
    if (token > sot_ && token <= sot_ + languageCount_) {
        return "[_LANG_" + std::string(languageCodes()[static_cast<std::size_t>(token - sot_ - 1)]) + "]";
    }
    return "[_extra_token_" + std::to_string(token) + "]";
}

std::optional<int> Vocabulary::languageIndex(std::string_view code) const {
    const auto& codes = languageCodes();
    for (int i = 0; i < languageCount_ && i < static_cast<int>(codes.size()); ++i) {
        if (codes[static_cast<std::size_t>(i)] == code) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace whisper
