#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmly {

/// A named system prompt that tells the language model how to rework a transcript.
/// The built-in presets are constant data; "custom" is no preset but the user's own prompt.
struct EnhancementPrompt {
    std::string id;
    std::string name;
    std::string systemPrompt;
    std::string footerDescription;

    friend bool operator==(const EnhancementPrompt&, const EnhancementPrompt&) = default;

    /// The built-in presets in display order: "clean", "email", "code_comment", "summarize".
    static const std::vector<EnhancementPrompt>& builtInPrompts();
    /// The built-in preset whose id equals `id` exactly (case-sensitive, untrimmed), or nothing.
    static std::optional<EnhancementPrompt> builtIn(std::string_view id);
};

}  // namespace murmly

template <>
struct std::hash<murmly::EnhancementPrompt> {
    std::size_t operator()(const murmly::EnhancementPrompt& prompt) const noexcept;
};
