#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "Murmly/Enhancement/EnhancementPrompt.hpp"
#include "Murmly/Core/Settings.hpp"
#include "Murmly/Enhancement/LLMEnhancer.hpp"
#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "FakeKeychain.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "TestSettings.hpp"

namespace murmly {
namespace {

/// Records every call and answers with a scripted function.
class RecordingProvider final : public LLMProvider {
public:
    explicit RecordingProvider(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string enhance(const std::string& text, const std::string& systemPrompt) override {
        calls.push_back({text, systemPrompt});
        return answer ? answer(text) : "[" + name_ + "] " + text;
    }
    bool validateKey() override { return true; }

    struct Call {
        std::string text;
        std::string systemPrompt;
    };
    std::vector<Call> calls;
    std::function<std::string(const std::string&)> answer;

private:
    std::string name_;
};

class LLMEnhancerTests : public ::testing::Test {
protected:
    void SetUp() override { test::clearEnhancementSettings(); }

    void set(const char* key, std::optional<nlohmann::json> value) {
        if (value) defaults.set(key, *value);
        else defaults.remove(key);
    }
    std::size_t totalCalls() const { return local->calls.size() + claude->calls.size() + openAI->calls.size(); }

    foundation::UserDefaults& defaults = foundation::UserDefaults::standard();
    std::shared_ptr<RecordingProvider> local = std::make_shared<RecordingProvider>("Local MLX");
    std::shared_ptr<RecordingProvider> claude = std::make_shared<RecordingProvider>("Claude");
    std::shared_ptr<RecordingProvider> openAI = std::make_shared<RecordingProvider>("OpenAI");
    LLMEnhancer enhancer{defaults, local, claude, openAI};
};

const std::string cleanPrompt = EnhancementPrompt::builtIn("clean")->systemPrompt;

TEST_F(LLMEnhancerTests, settingsChooseProviderAndPrompt) {
    using J = std::optional<nlohmann::json>;
    struct Case {
        J enabled, provider, promptId, customPrompt;
        std::optional<std::string> expectedPrompt;  // nothing: no provider is called
        std::string expectedResult;
    };
    const std::string text = "  um so hello there  ";
    const Case cases[] = {
        {J(), "claude", J(), J(), std::nullopt, text},
        {false, "claude", J(), J(), std::nullopt, text},
        {true, J(), J(), J(), std::nullopt, text},
        {true, "none", J(), J(), std::nullopt, text},
        {true, "Claude", J(), J(), std::nullopt, text},
        {true, "gemini", J(), J(), std::nullopt, text},
        {true, "claude", J(), J(), cleanPrompt, "[Claude] " + text},
        {true, "openai", "email", J(), EnhancementPrompt::builtIn("email")->systemPrompt, "[OpenAI] " + text},
        {true, "local", "no-such-preset", J(), cleanPrompt, "[Local MLX] " + text},
        {true, "claude", "custom", J(), std::string(Settings::customPrompt.defaultValue), "[Claude] " + text},
        {true, "claude", "custom", "Translate to French.", std::string("Translate to French."), "[Claude] " + text},
        {true, "claude", "custom", "   ", std::string("   "), "[Claude] " + text},
        {true, "claude", "custom", "", std::nullopt, text},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(row++);
        set("llmEnabled", c.enabled);
        set("llmProvider", c.provider);
        set("enhancementPromptId", c.promptId);
        set("customPrompt", c.customPrompt);
        for (auto* provider : {local.get(), claude.get(), openAI.get()}) provider->calls.clear();

        EXPECT_EQ(enhancer.enhance(text), c.expectedResult);
        if (c.expectedPrompt) {
            ASSERT_EQ(totalCalls(), 1u);
            const auto& call = !claude->calls.empty() ? claude->calls[0]
                               : !openAI->calls.empty() ? openAI->calls[0] : local->calls[0];
            EXPECT_EQ(call.text, text);  // passed on untrimmed
            EXPECT_EQ(call.systemPrompt, *c.expectedPrompt);
        } else {
            EXPECT_EQ(totalCalls(), 0u);
        }
    }
}

TEST_F(LLMEnhancerTests, currentProviderFollowsTheSettingAtEachCall) {
    EXPECT_EQ(enhancer.currentProvider(), nullptr);
    set("llmProvider", "openai");
    EXPECT_EQ(enhancer.currentProvider(), openAI.get());
    set("llmProvider", "local");
    EXPECT_EQ(enhancer.currentProvider(), local.get());
}

TEST_F(LLMEnhancerTests, providerErrorsReachTheCallerUnchanged) {
    set("llmEnabled", true);
    set("llmProvider", "claude");
    claude->answer = [](const std::string&) -> std::string {
        throw MurmlyError::llmEnhancementFailed("Claude API error (401): {\"error\":\"bad key\"}");
    };
    try {
        enhancer.enhance("hello");
        FAIL();
    } catch (const MurmlyError& error) {
        EXPECT_EQ(error, MurmlyError::llmEnhancementFailed("Claude API error (401): {\"error\":\"bad key\"}"));
    }
    claude->answer = [](const std::string&) -> std::string { throw std::runtime_error("transfer failed"); };
    EXPECT_THROW(enhancer.enhance("hello"), std::runtime_error);
}

TEST_F(LLMEnhancerTests, emptyOrBlankAnswerIsAFailureSoTheRawTextIsKept) {
    set("llmEnabled", true);
    set("llmProvider", "openai");
    for (const char* blank : {"", " \n\t ", "\u00a0", "\u200b", "\ufeff\u2060", "\x1b[201~\r\x07", "\u3164", "\u2800",
                              "\ufe0f", "\u034f"}) {
        openAI->answer = [blank](const std::string&) { return std::string(blank); };
        try {
            enhancer.enhance("keep me");
            FAIL() << "blank answer accepted";
        } catch (const MurmlyError& error) {
            EXPECT_EQ(error.kind(), MurmlyError::Kind::llmEnhancementFailed);
            EXPECT_EQ(error.description(), "LLM enhancement failed: OpenAI returned an empty text");
        }
    }
    openAI->answer = [](const std::string&) { return std::string("  kept as answered \n"); };
    EXPECT_EQ(enhancer.enhance("x"), "  kept as answered \n");
}

// A model that has broken down emits stray pieces of characters, which read as U+FFFD; a
// healthy answer holds none unless the dictation did.
TEST_F(LLMEnhancerTests, anAnswerWithBytesThatWereNoTextIsRefused) {
    set("llmEnabled", true);
    set("llmProvider", "local");
    const struct {
        std::string dictation, answer;
        bool refused;
    } cases[] = {
        {"um so hello there", "H\u00e9!_\uFFFD\u00e9!\uFFFD\uFFFD!", true},
        {"um so hello there", "Hello \xf0\x9f there", true},  // a piece of an emoji
        {"the sign \uFFFD", "The sign \uFFFD.", false},
        {"um so hello there", "Hello there.", false},
    };
    for (const auto& c : cases) {
        local->answer = [&c](const std::string&) { return c.answer; };
        if (!c.refused) {
            EXPECT_NO_THROW(enhancer.enhance(c.dictation)) << c.answer;
            continue;
        }
        try {
            enhancer.enhance(c.dictation);
            ADD_FAILURE() << "garbled answer accepted: " << c.answer;
        } catch (const MurmlyError& error) {
            EXPECT_EQ(error, MurmlyError::llmEnhancementFailed("Local MLX returned a garbled text"));
        }
    }
}

TEST_F(LLMEnhancerTests, defaultEnhancerHoldsTheThreeProvidersAndIsOffByDefault) {
    LLMEnhancer standard(std::make_shared<APIKeyStore>(std::make_shared<test::FakeKeychain>(), defaults), defaults);
    EXPECT_EQ(standard.localProvider().name(), "Local MLX");
    EXPECT_EQ(standard.claudeProvider().name(), "Claude");
    EXPECT_EQ(standard.openAIProvider().name(), "OpenAI");
    EXPECT_EQ(standard.enhance("raw"), "raw");
}

}  // namespace
}  // namespace murmly
