#include "Platform/Tokenizers/UnigramTokenizer.hpp"

#include "Platform/Tokenizers/TokenizerError.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>

namespace tokenizers {

namespace {

const std::string marker = "\xE2\x96\x81";

std::size_t utf8Length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 1;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

bool UnigramTokenizer::isUnigram(const nlohmann::json& document) {
    return document.is_object() && document.contains("model") && document["model"].is_object() &&
           document["model"].value("type", "") == "Unigram";
}

std::shared_ptr<UnigramTokenizer> UnigramTokenizer::load(const std::filesystem::path& tokenizerJson) {
    std::ifstream in(tokenizerJson, std::ios::binary);
    if (!in) throw TokenizerError(TokenizerError::Kind::fileNotFound, tokenizerJson.string());
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        throw TokenizerError(TokenizerError::Kind::invalidFile, tokenizerJson.string() + ": " + e.what());
    }
    try {
        return std::make_shared<UnigramTokenizer>(document);
    } catch (const nlohmann::json::exception& e) {
        throw TokenizerError(TokenizerError::Kind::invalidFile, tokenizerJson.string() + ": " + e.what());
    }
}

UnigramTokenizer::UnigramTokenizer(const nlohmann::json& document) {
    if (!isUnigram(document)) throw TokenizerError(TokenizerError::Kind::unsupported, "model type other than Unigram");
    const auto& model = document.at("model");
    double lowest = 0;
    std::int32_t id = 0;
    for (const auto& entry : model.at("vocab")) {
        const auto piece = entry.at(0).get<std::string>();
        const double score = entry.at(1).get<double>();
        pieces_.emplace(piece, Piece{id++, score});
        longestPiece_ = std::max(longestPiece_, piece.size());
        lowest = std::min(lowest, score);
    }
    if (model.contains("unk_id") && !model["unk_id"].is_null()) unkId_ = model["unk_id"].get<std::int32_t>();
    // Unknown characters cost more than any known piece, so they are chosen only as a last resort.
    unkScore_ = lowest - 10.0;
    byteFallback_ = model.value("byte_fallback", false);

    auto addNormalizer = [&](const nlohmann::json& n) {
        const auto type = n.value("type", "");
        if (type == "Replace") {
            if (!n.at("pattern").contains("String")) throw TokenizerError(TokenizerError::Kind::unsupported, "Replace with a regex");
            replacements_.emplace_back(n["pattern"]["String"].get<std::string>(), n.at("content").get<std::string>());
        } else if (type == "Prepend") {
            prepend_ = n.at("prepend").get<std::string>();
        } else {
            throw TokenizerError(TokenizerError::Kind::unsupported, "normalizer type \"" + type + "\"");
        }
    };
    const auto normalizer = document.value("normalizer", nlohmann::json());
    if (!normalizer.is_null()) {
        if (normalizer.value("type", "") == "Sequence") {
            for (const auto& n : normalizer.at("normalizers")) addNormalizer(n);
        } else {
            addNormalizer(normalizer);
        }
    }
    const auto pre = document.value("pre_tokenizer", nlohmann::json());
    if (!pre.is_null()) {
        if (pre.value("type", "") != "Metaspace") {
            throw TokenizerError(TokenizerError::Kind::unsupported, "pre_tokenizer type \"" + pre.value("type", "") + "\"");
        }
        metaspace_ = pre.value("replacement", marker);
        const auto scheme = pre.value("prepend_scheme", pre.value("add_prefix_space", true) ? "always" : "never");
        metaspacePrepend_ = scheme != "never";
        metaspaceSplit_ = pre.value("split", true);
    }
}

std::vector<std::int32_t> UnigramTokenizer::encode(std::string_view input) const {
    std::vector<std::int32_t> out;
    if (input.empty()) return out;
    std::string text(input);
    for (const auto& [from, to] : replacements_) text = replaceAll(text, from, to);
    if (!prepend_.empty()) text = prepend_ + text;
    if (!metaspace_.empty()) {
        text = replaceAll(text, " ", metaspace_);
        if (metaspacePrepend_ && text.rfind(metaspace_, 0) != 0) text = metaspace_ + text;
    }
    if (metaspace_.empty() || !metaspaceSplit_) {
        segment(text, out);
        return out;
    }
    // Each word starts at a marker and runs to the next one.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = text.find(metaspace_, start + (text.compare(start, metaspace_.size(), metaspace_) == 0 ? metaspace_.size() : 0));
        if (next == std::string::npos) next = text.size();
        segment(text.substr(start, next - start), out);
        start = next;
    }
    return out;
}

void UnigramTokenizer::segment(const std::string& word, std::vector<std::int32_t>& out) const {
    const std::size_t n = word.size();
    if (n == 0) return;
    constexpr double none = -std::numeric_limits<double>::infinity();
    // best[i]: best score of word[0, i); from[i]: where its last piece starts; id[i]: that piece
    // (-1: one unknown character).
    std::vector<double> best(n + 1, none);
    std::vector<std::size_t> from(n + 1, 0);
    std::vector<std::int32_t> ids(n + 1, -1);
    best[0] = 0;
    for (std::size_t i = 0; i < n; i += 0) {
        const std::size_t charLength = std::min(utf8Length(static_cast<unsigned char>(word[i])), n - i);
        if (best[i] != none) {
            for (std::size_t end = i + 1; end <= n && end - i <= longestPiece_; ++end) {
                const auto it = pieces_.find(word.substr(i, end - i));
                if (it != pieces_.end() && best[i] + it->second.score > best[end]) {
                    best[end] = best[i] + it->second.score;
                    from[end] = i;
                    ids[end] = it->second.id;
                }
            }
            if (best[i] + unkScore_ > best[i + charLength]) {
                best[i + charLength] = best[i] + unkScore_;
                from[i + charLength] = i;
                ids[i + charLength] = -1;
            }
        }
        i += charLength;
    }
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (std::size_t end = n; end > 0; end = from[end]) spans.emplace_back(from[end], end);
    std::reverse(spans.begin(), spans.end());
    for (const auto& [s, e] : spans) {
        if (ids[e] >= 0) {
            out.push_back(ids[e]);
            continue;
        }
        bool allBytes = byteFallback_;
        std::vector<std::int32_t> bytes;
        for (std::size_t k = s; allBytes && k < e; ++k) {
            char name[8];
            std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned char>(word[k]));
            const auto it = pieces_.find(name);
            if (it == pieces_.end()) allBytes = false;
            else bytes.push_back(it->second.id);
        }
        if (allBytes) out.insert(out.end(), bytes.begin(), bytes.end());
        else if (unkId_ >= 0) out.push_back(unkId_);
    }
}

}  // namespace tokenizers
