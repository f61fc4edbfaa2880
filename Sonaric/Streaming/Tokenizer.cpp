#include "Sonaric/Streaming/Tokenizer.hpp"

#include "Platform/Foundation/JsonReading.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <stdexcept>

namespace sonaric {

namespace {

/// A decimal 64-bit integer with an optional sign and nothing else.
bool parseId(const std::string& key, std::int64_t& id) {
    const char* first = key.data();
    const char* last = key.data() + key.size();
    if (first != last && *first == '+') ++first;
    if (first == last || (*first == '-' && first + 1 == last)) return false;
    auto [end, error] = std::from_chars(first, last, id);
    return error == std::errc() && end == last;
}

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
    const nlohmann::json json = foundation::JsonReading::readFile(vocabPath);
    if (!json.is_object()) {
        throw std::runtime_error("Vocabulary " + vocabPath.string() + " is not a JSON object");
    }
    for (const auto& [key, value] : json.items()) {
        if (!value.is_string()) {
            throw std::runtime_error("Vocabulary entry '" + key + "' of " + vocabPath.string() + " is not text");
        }
        vocab_[key] = value.get<std::string>();
    }
    tokenizers::PieceVocabulary::Pieces pieces;
    for (const auto& [key, piece] : vocab_) {
        std::int64_t id = 0;
        if (parseId(key, id)) pieces[id] = piece;
    }
    pieces_ = tokenizers::PieceVocabulary(std::move(pieces));
}

std::string Tokenizer::decode(const std::vector<int>& ids) const { return pieces_.decode(ids); }

}  // namespace sonaric
