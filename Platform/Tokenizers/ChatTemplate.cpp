#include "Platform/Tokenizers/ChatTemplate.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Tokenizers/Tokenizer.hpp"
#include "Platform/Tokenizers/TokenizerError.hpp"

namespace tokenizers {
namespace {

constexpr const char* imStart = "<|im_start|>";
constexpr const char* imEnd = "<|im_end|>";
// Qwen2.5's template puts this system message first when the conversation has none of its own.
constexpr const char* qwenDefaultSystemPrompt = "You are Qwen, created by Alibaba Cloud. You are a helpful assistant.";

}  // namespace

ChatTemplate::ChatTemplate(const nlohmann::json& source) {
    if (source.is_string()) {
        text_ = source.get<std::string>();
    } else if (source.is_array()) {
        for (const auto& entry : source) {
            if (entry.is_object() && entry.value("name", "") == "default" && entry.contains("template") &&
                entry["template"].is_string()) {
                text_ = entry["template"].get<std::string>();
            }
        }
    }
    supported_ = text_.find(imStart) != std::string::npos && text_.find(imEnd) != std::string::npos;
    if (supported_ && text_.find(qwenDefaultSystemPrompt) != std::string::npos) {
        defaultSystemPrompt_ = qwenDefaultSystemPrompt;
    }
}

std::vector<std::int32_t> ChatTemplate::apply(const Tokenizer& tokenizer, const std::vector<ChatMessage>& messages,
                                              bool addGenerationPrompt) const {
    if (text_.empty()) {
        throw TokenizerError(TokenizerError::Kind::unsupportedChatTemplate, "the tokenizer has no chat template");
    }
    if (!supported_) {
        throw TokenizerError(TokenizerError::Kind::unsupportedChatTemplate,
                             "only ChatML templates (<|im_start|> ... <|im_end|>) can be applied");
    }
    const auto start = tokenizer.tokenId(imStart);
    const auto end = tokenizer.tokenId(imEnd);
    if (!start || !end) {
        throw TokenizerError(TokenizerError::Kind::unsupportedChatTemplate,
                             "the tokenizer lacks the <|im_start|> and <|im_end|> tokens");
    }
    std::vector<std::int32_t> ids;
    auto appendText = [&](const std::string& text) {
        const auto part = tokenizer.encodeOrdinary(text);
        ids.insert(ids.end(), part.begin(), part.end());
    };
    auto appendMessage = [&](const std::string& role, const std::string& content) {
        ids.push_back(*start);
        appendText(role + "\n" + content);
        ids.push_back(*end);
        appendText("\n");
    };
    if (defaultSystemPrompt_ && (messages.empty() || messages.front().role != "system")) {
        appendMessage("system", *defaultSystemPrompt_);
    }
    for (const auto& message : messages) appendMessage(message.role, message.content);
    if (addGenerationPrompt) {
        ids.push_back(*start);
        appendText("assistant\n");
    }
    return ids;
}

}  // namespace tokenizers
