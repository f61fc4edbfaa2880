#include "Sonaric/TTS/SentencePieceTokenizer.hpp"

#include "Platform/Tokenizers/PieceVocabulary.hpp"
#include "Platform/Tokenizers/SentencePieceModel.hpp"

#include <string>

namespace sonaric {

using tokenizers::PieceVocabulary;

SentencePieceTokenizer::SentencePieceTokenizer(const std::vector<std::uint8_t>& modelData)
    : segmenter_(tokenizers::SentencePieceModel::segmenter(modelData)) {}

std::vector<int> SentencePieceTokenizer::encode(std::string_view text) const {
    if (text.empty()) return {};
    std::string normalized(PieceVocabulary::wordMarker);
    normalized.reserve(text.size() * 3 + 3);
    for (const char c : text) {
        if (c == ' ') normalized += PieceVocabulary::wordMarker;
        else normalized += c;
    }
    std::vector<int> ids;
    if (const auto spans = segmenter_.segment(normalized, std::nullopt)) {
        for (const auto& span : *spans) ids.push_back(span.id);
        return ids;
    }
    const std::vector<std::size_t> offsets = tokenizers::UnigramSegmenter::scalarOffsets(normalized);
    const std::string_view whole(normalized);
    for (std::size_t s = 0; s + 1 < offsets.size(); ++s) {
        if (const auto id = segmenter_.vocabulary().id(whole.substr(offsets[s], offsets[s + 1] - offsets[s]))) {
            ids.push_back(static_cast<int>(*id));
        }
    }
    return ids;
}

}  // namespace sonaric
