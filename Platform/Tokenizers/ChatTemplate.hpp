#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Tokenizers/ChatMessage.hpp"

namespace tokenizers {

class Tokenizer;

/// The chat template of tokenizer_config.json. Templates are Jinja programs; this reads the
/// ChatML family (`<|im_start|>role\ncontent<|im_end|>\n`, as Qwen models use it) and builds the
/// prompt's ids structurally, so that a message's text is always encoded as plain text and can
/// never smuggle in a control token.
class ChatTemplate {
public:
    /// `source`: the "chat_template" value (a text, a list of named templates, or null).
    explicit ChatTemplate(const nlohmann::json& source);

    bool isSupported() const { return supported_; }

    /// Throws TokenizerError (unsupportedChatTemplate) for a template of another family or a
    /// tokenizer without the ChatML control tokens.
    std::vector<std::int32_t> apply(const Tokenizer& tokenizer, const std::vector<ChatMessage>& messages,
                                    bool addGenerationPrompt) const;

private:
    std::string text_;
    bool supported_ = false;
    std::optional<std::string> defaultSystemPrompt_;
};

}  // namespace tokenizers
