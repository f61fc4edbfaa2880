#include "Murmly/Core/MurmlyError.hpp"

#include <gtest/gtest.h>

namespace {

using murmly::MurmlyError;

TEST(MurmlyErrorTest, DescriptionsAndSuggestionsAreTheUsersTexts) {
    struct Case {
        MurmlyError error;
        const char* description;
        std::optional<std::string> suggestion;
    };
    const Case cases[] = {
        {MurmlyError::audioEngineFailure("No audio input device available"), "Audio engine error: No audio input device available", std::nullopt},
        {MurmlyError::modelNotDownloaded("Whisper model"), "Model 'Whisper model' is not downloaded. Please download it in Settings.",
         "Go to Settings \xE2\x86\x92 Transcription to download a model."},
        {MurmlyError::modelDownloadFailed("HTTP 404"), "Failed to download model: HTTP 404", std::nullopt},
        {MurmlyError::transcriptionFailed(""), "Transcription failed: ", std::nullopt},
        {MurmlyError::llmEnhancementFailed("x"), "LLM enhancement failed: x", std::nullopt},
        {MurmlyError::apiKeyMissing("Claude"), "API key for Claude is not set. Please add it in Settings.",
         "Go to Settings \xE2\x86\x92 AI Processing to add your API key."},
        {MurmlyError::networkError(" offline "), "Network error:  offline ", std::nullopt},
        {MurmlyError::pasteFailure("'quoted'"), "Failed to paste text: 'quoted'", std::nullopt},
        {MurmlyError::keychainError("locked"), "Keychain error: locked", std::nullopt},
        {MurmlyError::microphonePermissionDenied(), "Microphone access is required for voice dictation.",
         "Open your desktop's Sound settings \xE2\x86\x92 Input, choose a microphone and make sure it is not muted."},
        {MurmlyError::accessibilityPermissionDenied(), "Accessibility access is required to paste text into other apps.",
         "Start Murmly in an X11 session (or under XWayland) so that it can paste with Ctrl+V."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.errorDescription(), std::optional<std::string>(c.description));
        EXPECT_EQ(c.error.recoverySuggestion(), c.suggestion) << c.description;
    }
}

TEST(MurmlyErrorTest, EqualityIsKindAndDetail) {
    EXPECT_EQ(MurmlyError::networkError("a"), MurmlyError::networkError("a"));
    EXPECT_FALSE(MurmlyError::networkError("a") == MurmlyError::networkError("b"));
    EXPECT_FALSE(MurmlyError::networkError("a") == MurmlyError::pasteFailure("a"));
}

}  // namespace
