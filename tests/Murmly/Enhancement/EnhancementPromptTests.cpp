#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Murmly/Enhancement/APIKeyProvider.hpp"
#include "Murmly/Enhancement/EnhancementPrompt.hpp"
#include "Murmly/Core/LLMProviderType.hpp"

namespace murmly {
namespace {

TEST(EnhancementPromptTests, builtInListHasTheFourPresetsInOrder) {
    std::vector<std::string> ids;
    for (const auto& prompt : EnhancementPrompt::builtInPrompts()) ids.push_back(prompt.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"clean", "email", "code_comment", "summarize"}));
}

TEST(EnhancementPromptTests, lookUpFindsSummarizeWithAllFields) {
    const auto prompt = EnhancementPrompt::builtIn("summarize");
    ASSERT_TRUE(prompt.has_value());
    EXPECT_EQ(prompt->name, "Summarize");
    EXPECT_EQ(prompt->footerDescription, "Distills dictation into key bullet points.");
    EXPECT_EQ(prompt->systemPrompt,
              "You are a summarization assistant. Summarize the following dictated text into key bullet points. "
              "Be concise but preserve all important information. Return only the summary, nothing else.");
}

TEST(EnhancementPromptTests, lookUpIsExact) {
    for (const char* id : {"custom", "Clean", " clean", "clean ", ""}) {
        EXPECT_FALSE(EnhancementPrompt::builtIn(id).has_value()) << '"' << id << '"';
    }
    EXPECT_EQ(EnhancementPrompt::builtIn("code_comment")->name, "Code Comment");
}

TEST(EnhancementPromptTests, equalityAndHashCoverEveryField) {
    const EnhancementPrompt original = *EnhancementPrompt::builtIn("email");
    const EnhancementPrompt copy = original;
    EXPECT_EQ(original, copy);
    EXPECT_EQ(std::hash<EnhancementPrompt>{}(original), std::hash<EnhancementPrompt>{}(copy));
    for (auto field : {&EnhancementPrompt::id, &EnhancementPrompt::name, &EnhancementPrompt::systemPrompt,
                       &EnhancementPrompt::footerDescription}) {
        EnhancementPrompt changed = original;
        changed.*field += "!";
        EXPECT_NE(changed, original);
    }
}

TEST(ProviderChoiceTests, providerTypeRawValuesAreExact) {
    std::vector<std::string> raw;
    for (LLMProviderType type : allLLMProviderTypes()) {
        raw.emplace_back(rawValue(type));
        EXPECT_EQ(llmProviderTypeFromRawValue(rawValue(type)), type);
    }
    EXPECT_EQ(raw, (std::vector<std::string>{"none", "local", "claude", "openai"}));
    for (const char* text : {"Claude", "none ", "", "OPENAI"}) {
        EXPECT_FALSE(llmProviderTypeFromRawValue(text).has_value()) << '"' << text << '"';
    }
    EXPECT_EQ(displayName(LLMProviderType::none), "None (Raw Transcript)");
    EXPECT_EQ(displayName(LLMProviderType::local), "Local (on-device)");
    EXPECT_EQ(displayName(LLMProviderType::claude), "Claude API");
    EXPECT_EQ(displayName(LLMProviderType::openai), "OpenAI API");
}

TEST(ProviderChoiceTests, apiKeyProviderAccounts) {
    EXPECT_EQ(rawValue(APIKeyProvider::claude), "claude_api_key");
    EXPECT_EQ(rawValue(APIKeyProvider::openai), "openai_api_key");
    EXPECT_EQ(apiKeyProviderFromRawValue("openai_api_key"), APIKeyProvider::openai);
    EXPECT_FALSE(apiKeyProviderFromRawValue("claude").has_value());
    EXPECT_EQ(allAPIKeyProviders().front(), APIKeyProvider::claude);
}

}  // namespace
}  // namespace murmly
