#include "Murmly/Enhancement/EnhancementPrompt.hpp"

#include <functional>

namespace murmly {

const std::vector<EnhancementPrompt>& EnhancementPrompt::builtInPrompts() {
    static const std::vector<EnhancementPrompt> prompts = {
        {"clean", "Clean & Format",
         "You are a text cleaning assistant. Fix grammar, punctuation, and remove filler words (um, uh, like, "
         "you know) from the following dictated text. Preserve the original meaning and tone. Do not add new "
         "content. Return only the cleaned text, nothing else.",
         "Fixes grammar, punctuation, and removes filler words."},
        {"email", "Email",
         "You are an email writing assistant. Convert the following dictated text into a professional email. "
         "Fix grammar, add appropriate greeting and sign-off if missing. Keep the same tone and intent. Return "
         "only the email text, nothing else.",
         "Converts dictation into a professional email."},
        {"code_comment", "Code Comment",
         "You are a code documentation assistant. Convert the following dictated text into a clear, concise "
         "code comment. Use proper technical language. Return only the comment text (without comment "
         "delimiters), nothing else.",
         "Turns spoken descriptions into concise code comments."},
        {"summarize", "Summarize",
         "You are a summarization assistant. Summarize the following dictated text into key bullet points. Be "
         "concise but preserve all important information. Return only the summary, nothing else.",
         "Distills dictation into key bullet points."},
    };
    return prompts;
}

std::optional<EnhancementPrompt> EnhancementPrompt::builtIn(std::string_view id) {
    for (const EnhancementPrompt& prompt : builtInPrompts()) {
        if (prompt.id == id) return prompt;
    }
    return std::nullopt;
}

}  // namespace murmly

std::size_t std::hash<murmly::EnhancementPrompt>::operator()(const murmly::EnhancementPrompt& prompt) const noexcept {
    std::size_t seed = 0;
    for (const std::string* field : {&prompt.id, &prompt.name, &prompt.systemPrompt, &prompt.footerDescription}) {
        seed ^= std::hash<std::string>{}(*field) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}
