#include "Platform/Tokenizers/Tokenizer.hpp"

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JsonReading.hpp"

#include "Platform/Tokenizers/BpeModel.hpp"
#include "Platform/Tokenizers/ChatTemplate.hpp"
#include "Platform/Tokenizers/PreTokenizer.hpp"
#include "Platform/Tokenizers/TokenizerError.hpp"
#include "Platform/Tokenizers/Utf8.hpp"

namespace tokenizers {
namespace {

// Tokenizer files of large vocabularies reach tens of megabytes.
constexpr foundation::JsonLimits tokenizerJsonLimits{std::size_t{256} << 20, 64};

nlohmann::json readJson(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        throw TokenizerError(TokenizerError::Kind::fileNotFound, path.string());
    }
    try {
        return foundation::JsonReading::readFile(path, tokenizerJsonLimits);
    } catch (const foundation::JsonReadingError& e) {
        throw TokenizerError(TokenizerError::Kind::invalidFile, e.what());
    }
}

// A token in tokenizer_config.json is either its text or an object holding it as "content".
std::optional<std::string> tokenText(const nlohmann::json& config, const char* key) {
    const auto found = config.find(key);
    if (found == config.end()) return std::nullopt;
    if (found->is_string()) return found->get<std::string>();
    if (found->is_object() && found->contains("content") && (*found)["content"].is_string()) {
        return (*found)["content"].get<std::string>();
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<Tokenizer> Tokenizer::load(const std::filesystem::path& folder) {
    const auto config = folder / "tokenizer_config.json";
    std::error_code error;
    return std::make_shared<Tokenizer>(folder / "tokenizer.json",
                                       std::filesystem::exists(config, error) ? std::optional(config) : std::nullopt);
}

Tokenizer::Tokenizer(const std::filesystem::path& tokenizerJson,
                     const std::optional<std::filesystem::path>& tokenizerConfig) {
    const auto json = readJson(tokenizerJson);
    if (!json.is_object()) throw TokenizerError(TokenizerError::Kind::invalidFile, tokenizerJson.string() + ": not a JSON object");
    try {
        const auto decoder = json.value("decoder", nlohmann::json());
        if (!decoder.is_null() && decoder.value("type", "") != "ByteLevel") {
            throw TokenizerError(TokenizerError::Kind::unsupported, "decoder type \"" + decoder.value("type", "") + "\"");
        }
        model_ = std::make_unique<BpeModel>(json.at("model"));
        preTokenizer_ = std::make_unique<PreTokenizer>(json.value("normalizer", nlohmann::json()),
                                                       json.value("pre_tokenizer", nlohmann::json()));
        for (const auto& entry : json.value("added_tokens", nlohmann::json::array())) {
            AddedToken token{entry.at("id").get<std::int32_t>(), entry.at("content").get<std::string>(),
                             entry.value("special", false)};
            if (token.id < 0 || token.content.empty()) {
                throw TokenizerError(TokenizerError::Kind::invalidFile, "added token " + std::to_string(token.id));
            }
            addedTokens_.push_back(std::move(token));
        }
    } catch (const nlohmann::json::exception& e) {
        throw TokenizerError(TokenizerError::Kind::invalidFile, tokenizerJson.string() + ": " + e.what());
    }
    std::stable_sort(addedTokens_.begin(), addedTokens_.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
    for (std::size_t i = 0; i < addedTokens_.size(); ++i) addedById_[addedTokens_[i].id] = i;

    std::string templateText;
    nlohmann::json config = nlohmann::json::object();
    if (tokenizerConfig) config = readJson(*tokenizerConfig);
    if (!config.is_object()) {
        throw TokenizerError(TokenizerError::Kind::invalidFile, tokenizerConfig->string() + ": not a JSON object");
    }
    try {
        if (const auto eos = tokenText(config, "eos_token")) eosTokenId_ = tokenId(*eos);
        chatTemplate_ = std::make_unique<ChatTemplate>(config.value("chat_template", nlohmann::json()));
    } catch (const nlohmann::json::exception& e) {
        throw TokenizerError(TokenizerError::Kind::invalidFile, tokenizerConfig->string() + ": " + e.what());
    }
}

Tokenizer::~Tokenizer() = default;

std::size_t Tokenizer::size() const {
    std::size_t size = model_->size();
    for (const auto& token : addedTokens_) size = std::max(size, static_cast<std::size_t>(token.id) + 1);
    return size;
}

std::optional<std::int32_t> Tokenizer::tokenId(const std::string& text) const {
    for (const auto& token : addedTokens_) {
        if (token.content == text) return token.id;
    }
    return model_->id(text);
}

bool Tokenizer::contains(std::int32_t id) const {
    return addedById_.count(id) > 0 || model_->bytes(id) != nullptr;
}

bool Tokenizer::isSpecial(std::int32_t id) const {
    const auto found = addedById_.find(id);
    return found != addedById_.end() && addedTokens_[found->second].special;
}

std::vector<std::int32_t> Tokenizer::encode(std::string_view text) const {
    std::vector<std::int32_t> ids;
    std::size_t spanStart = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const AddedToken* match = nullptr;
        for (const auto& token : addedTokens_) {  // longest first, so the first match is the longest
            if (text.compare(i, token.content.size(), token.content) == 0) {
                match = &token;
                break;
            }
        }
        if (!match) {
            ++i;
            continue;
        }
        encodeText(text.substr(spanStart, i - spanStart), ids);
        ids.push_back(match->id);
        i += match->content.size();
        spanStart = i;
    }
    encodeText(text.substr(spanStart), ids);
    return ids;
}

std::vector<std::int32_t> Tokenizer::encodeOrdinary(std::string_view text) const {
    std::vector<std::int32_t> ids;
    encodeText(text, ids);
    return ids;
}

void Tokenizer::encodeText(std::string_view text, std::vector<std::int32_t>& out) const {
    if (text.empty()) return;
    for (const auto& piece : preTokenizer_->split(std::string(text))) {
        const auto ids = model_->encode(piece);
        out.insert(out.end(), ids.begin(), ids.end());
    }
}

const std::string& Tokenizer::tokenBytes(std::int32_t id) const {
    const auto added = addedById_.find(id);
    if (added != addedById_.end()) return addedTokens_[added->second].content;
    if (const auto* bytes = model_->bytes(id)) return *bytes;
    throw TokenizerError(TokenizerError::Kind::unknownTokenId, std::to_string(id));
}

std::string Tokenizer::decode(const std::vector<std::int32_t>& ids, bool skipSpecialTokens) const {
    std::string bytes;
    for (const auto id : ids) {
        if (skipSpecialTokens && isSpecial(id)) continue;
        bytes += tokenBytes(id);
    }
    return Utf8::sanitized(bytes);
}

std::vector<std::int32_t> Tokenizer::applyChatTemplate(const std::vector<ChatMessage>& messages,
                                                       bool addGenerationPrompt) const {
    return chatTemplate_->apply(*this, messages, addGenerationPrompt);
}

}  // namespace tokenizers
