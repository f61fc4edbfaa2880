#include "Platform/Tokenizers/SentencePieceTokenizer.hpp"

#include "Platform/Foundation/JsonReading.hpp"
#include "Platform/Tokenizers/PieceVocabulary.hpp"
#include "Platform/Tokenizers/TokenizerError.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>
#include <unordered_set>
#include <cstdio>
#include <limits>

namespace tokenizers {

namespace {

const std::string marker(PieceVocabulary::wordMarker);
// Tokenizer files of large vocabularies reach tens of megabytes.
constexpr foundation::JsonLimits tokenizerJsonLimits{std::size_t{256} << 20, 64};

// The byte length a lead byte announces (1 for a byte that cannot lead), for the BPE symbols.
std::size_t utf8Length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 1;
}

// The text a normaliser may grow a word to, relative to the input: a Replace whose content is
// much longer than its pattern would otherwise turn a page of text into gigabytes.
constexpr std::size_t maxGrowth = 8;
constexpr std::size_t maxGrowthSlack = 4096;
// Longest piece in characters; every position of a word tries every length up to it.
constexpr std::size_t maxPieceCharacters = 64;

[[noreturn]] void invalid(const std::string& what) { throw TokenizerError(TokenizerError::Kind::invalidFile, what); }

/// `text` with every `from` replaced by `to`, built in one pass; `limit` bounds the result.
std::string replaceAll(const std::string& text, const std::string& from, const std::string& to, std::size_t limit) {
    if (from.empty()) return text;
    std::string out;
    out.reserve(std::min(text.size(), limit));
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out.append(to);
        start = at + from.size();
        if (out.size() > limit) break;
    }
    if (out.size() <= limit) out.append(text, start, std::string::npos);
    if (out.size() > limit) {
        invalid("a Replace normaliser (\"" + foundation::JsonReading::cut(from, 32) + "\" to " + std::to_string(to.size()) +
                " bytes) grows the text beyond " + std::to_string(maxGrowth) + " times its length");
    }
    return out;
}

std::size_t characterCount(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

std::string typeOf(const nlohmann::json& component) {
    return component.is_object() && component.contains("type") && component["type"].is_string()
               ? component["type"].get<std::string>()
               : std::string();
}

[[noreturn]] void unsupported(const std::string& what) { throw TokenizerError(TokenizerError::Kind::unsupported, what); }

void checkPiece(const std::string& piece) {
    if (characterCount(piece) > maxPieceCharacters) {
        invalid("piece \"" + foundation::JsonReading::cut(piece, 32) + "\" of " + std::to_string(characterCount(piece)) +
                " characters, more than the " + std::to_string(maxPieceCharacters) + " allowed");
    }
}

bool usesByteLevel(const nlohmann::json& preTokenizer) {
    if (typeOf(preTokenizer) == "ByteLevel") return true;
    if (typeOf(preTokenizer) == "Sequence" && preTokenizer.contains("pretokenizers")) {
        for (const auto& step : preTokenizer["pretokenizers"]) {
            if (usesByteLevel(step)) return true;
        }
    }
    return false;
}

std::uint64_t pairKey(std::int32_t left, std::int32_t right) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) | static_cast<std::uint32_t>(right);
}

}  // namespace

bool SentencePieceTokenizer::isSentencePiece(const nlohmann::json& document) {
    if (!document.is_object() || !document.contains("model") || !document["model"].is_object()) return false;
    const auto type = typeOf(document["model"]);
    return type == "Unigram" || (type == "BPE" && !usesByteLevel(document.value("pre_tokenizer", nlohmann::json())));
}

std::shared_ptr<SentencePieceTokenizer> SentencePieceTokenizer::load(const std::filesystem::path& tokenizerJson) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(tokenizerJson, error)) {
        throw TokenizerError(TokenizerError::Kind::fileNotFound, tokenizerJson.string());
    }
    nlohmann::json document;
    try {
        document = foundation::JsonReading::readFile(tokenizerJson, tokenizerJsonLimits);
    } catch (const foundation::JsonReadingError& e) {
        throw TokenizerError(TokenizerError::Kind::invalidFile, e.what());
    }
    try {
        return std::make_shared<SentencePieceTokenizer>(document);
    } catch (const nlohmann::json::exception& e) {
        throw TokenizerError(TokenizerError::Kind::invalidFile, tokenizerJson.string() + ": " + e.what());
    } catch (const TokenizerError& e) {
        if (e.kind() != TokenizerError::Kind::invalidFile) throw;
        throw TokenizerError(TokenizerError::Kind::invalidFile, tokenizerJson.string() + ": " + e.detail());
    }
}

SentencePieceTokenizer::SentencePieceTokenizer(const nlohmann::json& document) {
    if (!isSentencePiece(document)) unsupported("model type other than Unigram or SentencePiece-style BPE");
    const auto& model = document.at("model");
    if (typeOf(model) == "Unigram") readUnigram(model);
    else readBpe(model);
    readNormalizer(document.value("normalizer", nlohmann::json()));
    readPreTokenizer(document.value("pre_tokenizer", nlohmann::json()));
    checkDecoder(document.value("decoder", nlohmann::json()));
    // Special tokens are added only by a post-processor; ids without them are all this encodes.
    const auto post = document.value("post_processor", nlohmann::json());
    if (!post.is_null() && typeOf(post) != "TemplateProcessing") unsupported("post_processor type \"" + typeOf(post) + "\"");
}

void SentencePieceTokenizer::readUnigram(const nlohmann::json& model) {
    double lowest = 0;
    std::vector<UnigramSegmenter::Piece> pieces;
    std::unordered_set<std::string> seen;
    for (const auto& entry : model.at("vocab")) {
        auto piece = entry.at(0).get<std::string>();
        const double score = entry.at(1).get<double>();
        checkPiece(piece);
        if (!std::isfinite(score)) invalid("piece \"" + foundation::JsonReading::cut(piece, 32) + "\" has a score that is not a finite number");
        if (!seen.insert(piece).second) {
            invalid("piece \"" + foundation::JsonReading::cut(piece, 32) + "\" appears twice in the vocabulary");
        }
        lowest = std::min(lowest, score);
        pieces.push_back({std::move(piece), score});
    }
    const auto count = static_cast<std::int32_t>(pieces.size());
    unigram_ = UnigramSegmenter(pieces);
    if (model.contains("unk_id") && !model["unk_id"].is_null()) unkId_ = model["unk_id"].get<std::int32_t>();
    if (model.contains("unk_id") && !model["unk_id"].is_null() && (unkId_ < 0 || unkId_ >= count)) {
        invalid("unk_id " + std::to_string(unkId_) + " outside the vocabulary of " + std::to_string(count) + " pieces");
    }
    // Unknown characters cost more than any known piece, so they are chosen only as a last resort.
    unkScore_ = lowest - 10.0;
    byteFallback_ = model.value("byte_fallback", false);
}

void SentencePieceTokenizer::readBpe(const nlohmann::json& model) {
    bpe_ = true;
    for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
        if (model.contains(key) && !model[key].is_null() && !model[key].get<std::string>().empty()) {
            unsupported(std::string("BPE with ") + key);
        }
    }
    if (model.contains("dropout") && !model["dropout"].is_null() && model["dropout"].get<double>() != 0.0) {
        unsupported("BPE with dropout");
    }
    if (model.value("ignore_merges", false)) unsupported("BPE with ignore_merges");
    // Ids name rows of the model's output: each one once, within the vocabulary's size.
    const auto& vocab = model.at("vocab");
    const auto count = static_cast<std::int64_t>(vocab.size());
    std::vector<bool> taken(vocab.size(), false);
    for (const auto& [piece, value] : vocab.items()) {
        if (!value.is_number_integer()) invalid("piece \"" + foundation::JsonReading::cut(piece, 32) + "\" has an id that is not an integer");
        const auto id = value.get<std::int64_t>();
        if (id < 0 || id >= count) {
            invalid("piece \"" + foundation::JsonReading::cut(piece, 32) + "\" has the id " + std::to_string(id) +
                    ", outside the vocabulary of " + std::to_string(count) + " pieces");
        }
        if (taken[static_cast<std::size_t>(id)]) invalid("the id " + std::to_string(id) + " is given to two pieces");
        taken[static_cast<std::size_t>(id)] = true;
        checkPiece(piece);
        pieces_.emplace(piece, static_cast<std::int32_t>(id));
    }
    byteFallback_ = model.value("byte_fallback", false);
    fuseUnknown_ = model.value("fuse_unk", false);
    if (model.contains("unk_token") && !model["unk_token"].is_null()) {
        const auto found = pieces_.find(model["unk_token"].get<std::string>());
        if (found == pieces_.end()) throw TokenizerError(TokenizerError::Kind::invalidFile, "unk_token not in the vocabulary");
        unkId_ = found->second;
    }
    std::int32_t rank = 0;
    for (const auto& merge : model.at("merges")) {
        std::string left, right;
        if (merge.is_string()) {
            const auto text = merge.get<std::string>();
            const auto space = text.find(' ');
            if (space == std::string::npos) throw TokenizerError(TokenizerError::Kind::invalidFile, "merge \"" + text + "\"");
            left = text.substr(0, space);
            right = text.substr(space + 1);
        } else {
            left = merge.at(0).get<std::string>();
            right = merge.at(1).get<std::string>();
        }
        const auto l = pieces_.find(left), r = pieces_.find(right), m = pieces_.find(left + right);
        if (l == pieces_.end() || r == pieces_.end() || m == pieces_.end()) {
            throw TokenizerError(TokenizerError::Kind::invalidFile, "merge of \"" + left + "\" and \"" + right + "\" outside the vocabulary");
        }
        merges_.emplace(pairKey(l->second, r->second), Merge{rank++, m->second});
    }
}

void SentencePieceTokenizer::readNormalizer(const nlohmann::json& normalizer) {
    if (normalizer.is_null()) return;
    auto add = [&](const nlohmann::json& n) {
        const auto type = typeOf(n);
        if (type == "Replace") {
            if (!n.at("pattern").contains("String")) unsupported("Replace normalizer with a regex");
            normalizers_.emplace_back(n["pattern"]["String"].get<std::string>(), n.at("content").get<std::string>());
            if (normalizers_.back().first.empty()) throw TokenizerError(TokenizerError::Kind::invalidFile, "Replace of an empty pattern");
        } else if (type == "Prepend") {
            normalizers_.emplace_back(std::string(), n.at("prepend").get<std::string>());
        } else {
            unsupported("normalizer type \"" + type + "\"");
        }
    };
    if (typeOf(normalizer) == "Sequence") {
        for (const auto& n : normalizer.at("normalizers")) add(n);
    } else {
        add(normalizer);
    }
}

void SentencePieceTokenizer::readPreTokenizer(const nlohmann::json& pre) {
    if (pre.is_null()) return;
    if (typeOf(pre) != "Metaspace") unsupported("pre_tokenizer type \"" + typeOf(pre) + "\"");
    metaspace_ = pre.value("replacement", marker);
    const auto scheme = pre.value("prepend_scheme", pre.value("add_prefix_space", true) ? "always" : "never");
    if (scheme != "always" && scheme != "never" && scheme != "first") unsupported("Metaspace prepend_scheme \"" + scheme + "\"");
    metaspacePrepend_ = scheme != "never";
    metaspaceSplit_ = pre.value("split", true);
}

void SentencePieceTokenizer::checkDecoder(const nlohmann::json& decoder) {
    // Decoding is not offered, but a decoder we do not know marks a file whose pieces may mean
    // something else than they do here.
    if (decoder.is_null()) return;
    const auto type = typeOf(decoder);
    if (type == "Sequence") {
        for (const auto& step : decoder.at("decoders")) checkDecoder(step);
        return;
    }
    if (type != "Metaspace" && type != "Replace" && type != "ByteFallback" && type != "Fuse" && type != "Strip") {
        unsupported("decoder type \"" + type + "\"");
    }
}

std::vector<std::int32_t> SentencePieceTokenizer::encode(std::string_view input) const {
    std::vector<std::int32_t> out;
    if (input.empty()) return out;
    std::string text(input);
    const std::size_t limit = input.size() * maxGrowth + maxGrowthSlack;
    for (const auto& [from, to] : normalizers_) text = from.empty() ? to + text : replaceAll(text, from, to, limit);
    if (!metaspace_.empty()) {
        text = replaceAll(text, " ", metaspace_, limit);
        if (metaspacePrepend_ && text.rfind(metaspace_, 0) != 0) text = metaspace_ + text;
    }
    if (metaspace_.empty() || !metaspaceSplit_) {
        encodeWord(text, out);
        return out;
    }
    // Each word starts at a marker and runs to the next one.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = text.find(metaspace_, start + (text.compare(start, metaspace_.size(), metaspace_) == 0 ? metaspace_.size() : 0));
        if (next == std::string::npos) next = text.size();
        encodeWord(text.substr(start, next - start), out);
        start = next;
    }
    return out;
}

void SentencePieceTokenizer::encodeWord(const std::string& word, std::vector<std::int32_t>& out) const {
    if (word.empty()) return;
    if (bpe_) mergeBpe(word, out);
    else segmentUnigram(word, out);
}

std::optional<std::int32_t> SentencePieceTokenizer::pieceId(std::string_view piece) const {
    if (!bpe_) {
        const auto id = unigram_.vocabulary().id(piece);
        return id ? std::optional(static_cast<std::int32_t>(*id)) : std::nullopt;
    }
    const auto found = pieces_.find(piece);
    return found == pieces_.end() ? std::nullopt : std::optional(found->second);
}

bool SentencePieceTokenizer::appendBytes(std::string_view bytes, std::vector<std::int32_t>& out) const {
    if (!byteFallback_) return false;
    std::vector<std::int32_t> ids;
    for (const unsigned char byte : bytes) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", byte);
        const auto id = pieceId(name);
        if (!id) return false;
        ids.push_back(*id);
    }
    out.insert(out.end(), ids.begin(), ids.end());
    return true;
}

void SentencePieceTokenizer::segmentUnigram(const std::string& word, std::vector<std::int32_t>& out) const {
    // With an unknown score every word has a segmentation.
    const auto spans = unigram_.segment(word, unkScore_).value_or(std::vector<UnigramSegmenter::Span>{});
    // Runs of unknown characters fuse into one unknown piece; byte fallback then spells it out.
    for (std::size_t k = 0; k < spans.size();) {
        if (spans[k].id >= 0) {
            out.push_back(spans[k].id);
            ++k;
            continue;
        }
        std::size_t last = k;
        while (last + 1 < spans.size() && spans[last + 1].id < 0) ++last;
        const auto unknown = std::string_view(word).substr(spans[k].begin, spans[last].end - spans[k].begin);
        if (!appendBytes(unknown, out) && unkId_ >= 0) out.push_back(unkId_);
        k = last + 1;
    }
}

void SentencePieceTokenizer::mergeBpe(const std::string& word, std::vector<std::int32_t>& out) const {
    // One symbol per character; characters without a piece become byte pieces or unknowns.
    std::vector<std::int32_t> symbols;
    bool lastUnknown = false;
    for (std::size_t i = 0; i < word.size();) {
        const std::size_t length = std::min(utf8Length(static_cast<unsigned char>(word[i])), word.size() - i);
        const auto found = pieces_.find(std::string_view(word).substr(i, length));
        i += length;
        if (found != pieces_.end()) {
            symbols.push_back(found->second);
            lastUnknown = false;
        } else if (appendBytes(std::string_view(word).substr(i - length, length), symbols)) {
            lastUnknown = false;
        } else if (unkId_ >= 0) {
            if (!(fuseUnknown_ && lastUnknown)) symbols.push_back(unkId_);
            lastUnknown = true;
        }
    }
    // The lowest-ranked adjacent pair merges first, the leftmost among equals. The symbols form a
    // linked list and the candidate pairs a queue ordered by (rank, position); a queued pair whose
    // symbols have changed since is skipped when it comes up, so each merge costs a logarithm.
    const std::size_t n = symbols.size();
    if (n < 2) {
        out.insert(out.end(), symbols.begin(), symbols.end());
        return;
    }
    std::vector<std::size_t> next(n), previous(n);
    std::vector<bool> alive(n, true);
    for (std::size_t k = 0; k < n; ++k) {
        next[k] = k + 1;
        previous[k] = k == 0 ? n : k - 1;  // n: none
    }
    struct Candidate {
        std::int32_t rank;
        std::size_t left;
        std::size_t right;
        std::int32_t leftId;
        std::int32_t rightId;
        bool operator>(const Candidate& other) const { return rank != other.rank ? rank > other.rank : left > other.left; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    const auto consider = [&](std::size_t left, std::size_t right) {
        if (left >= n || right >= n) return;
        const auto found = merges_.find(pairKey(symbols[left], symbols[right]));
        if (found != merges_.end()) queue.push({found->second.rank, left, right, symbols[left], symbols[right]});
    };
    for (std::size_t k = 0; k + 1 < n; ++k) consider(k, k + 1);
    while (!queue.empty()) {
        const Candidate top = queue.top();
        queue.pop();
        if (!alive[top.left] || !alive[top.right] || next[top.left] != top.right || symbols[top.left] != top.leftId ||
            symbols[top.right] != top.rightId) {
            continue;
        }
        symbols[top.left] = merges_.at(pairKey(top.leftId, top.rightId)).result;
        alive[top.right] = false;
        next[top.left] = next[top.right];
        if (next[top.left] < n) previous[next[top.left]] = top.left;
        consider(previous[top.left], top.left);
        consider(top.left, next[top.left]);
    }
    std::vector<std::int32_t> merged;
    for (std::size_t k = 0; k < n; k = next[k]) merged.push_back(symbols[k]);
    symbols = std::move(merged);
    out.insert(out.end(), symbols.begin(), symbols.end());
}

}  // namespace tokenizers
