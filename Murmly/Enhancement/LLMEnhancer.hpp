#pragma once

#include <QObject>

#include <memory>
#include <string>

#include "Murmly/Enhancement/LLMProvider.hpp"

namespace foundation {
class UserDefaults;
}

namespace murmly {

class APIKeyStore;

/// The front of text enhancement that the dictation pipeline calls. It owns one provider of
/// each kind for its whole life and reads the settings it is handed afresh on every call, so a change made in
/// the settings applies to the next dictation:
///   "llmEnabled" (false), "llmProvider" ("none"), "enhancementPromptId" ("clean"),
///   "customPrompt" (the default in Settings).
/// It has no state of its own; enhance() blocks and may run on any worker thread (never the GUI
/// thread), and several threads may call it at once: each provider serialises its own calls.
class LLMEnhancer : public QObject {
    Q_OBJECT

public:
    /// The on-device, Claude and OpenAI providers, the cloud ones with their keys in `keys`. None
    /// loads or connects on creation.
    LLMEnhancer(std::shared_ptr<APIKeyStore> keys, const foundation::UserDefaults& settings,
                QObject* parent = nullptr);
    /// With providers of the caller's choice (tests, other front ends).
    LLMEnhancer(const foundation::UserDefaults& settings, std::shared_ptr<LLMProvider> localProvider,
                std::shared_ptr<LLMProvider> claudeProvider, std::shared_ptr<LLMProvider> openAIProvider,
                QObject* parent = nullptr);
    ~LLMEnhancer() override;

    LLMProvider& localProvider() const { return *localProvider_; }
    LLMProvider& claudeProvider() const { return *claudeProvider_; }
    LLMProvider& openAIProvider() const { return *openAIProvider_; }

    /// The provider that "llmProvider" selects now, or nullptr for "none", an absent setting or a
    /// text that names no provider.
    LLMProvider* currentProvider() const;

    /// Returns `text` unchanged when enhancement is off, no provider is selected or the selected
    /// system prompt is empty; otherwise what the provider makes of it. Provider errors are
    /// rethrown unchanged. An answer that shows nothing (providertext::isBlank) or holds U+FFFD
    /// where the dictation has none (bytes that were no text: a model that has broken down) is
    /// no enhancement: it fails with MurmlyError llmEnhancementFailed, so the caller keeps the
    /// raw transcript.
    std::string enhance(const std::string& text) const;

private:
    const foundation::UserDefaults& settings_;
    std::shared_ptr<LLMProvider> localProvider_;
    std::shared_ptr<LLMProvider> claudeProvider_;
    std::shared_ptr<LLMProvider> openAIProvider_;
};

}  // namespace murmly
