#include "Murmly/Enhancement/LLMEnhancer.hpp"

#include "Murmly/Core/Settings.hpp"
#include "Murmly/Enhancement/ClaudeProvider.hpp"
#include "Murmly/Enhancement/EnhancementPrompt.hpp"
#include "Murmly/Core/LLMProviderType.hpp"
#include "Murmly/Enhancement/LocalLLMProvider.hpp"
#include "Murmly/Enhancement/OpenAIProvider.hpp"
#include "Murmly/Enhancement/ProviderText.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

#include <string_view>

namespace murmly {
namespace {

constexpr std::string_view replacementCharacter = "\uFFFD";

/// The system prompt the settings select; may be empty.
std::string selectedSystemPrompt(const foundation::UserDefaults& defaults) {
    const std::string id = Settings::read(defaults, Settings::enhancementPromptId);
    if (id == "custom") return Settings::read(defaults, Settings::customPrompt);
    if (auto preset = EnhancementPrompt::builtIn(id)) return preset->systemPrompt;
    return EnhancementPrompt::builtIn("clean")->systemPrompt;
}

}  // namespace

LLMEnhancer::LLMEnhancer(std::shared_ptr<APIKeyStore> keys, const foundation::UserDefaults& settings, QObject* parent)
    : LLMEnhancer(settings, std::make_shared<LocalLLMProvider>(settings), std::make_shared<ClaudeProvider>(keys, settings),
                  std::make_shared<OpenAIProvider>(keys, settings), parent) {}

LLMEnhancer::LLMEnhancer(const foundation::UserDefaults& settings, std::shared_ptr<LLMProvider> localProvider,
                         std::shared_ptr<LLMProvider> claudeProvider, std::shared_ptr<LLMProvider> openAIProvider,
                         QObject* parent)
    : QObject(parent),
      settings_(settings),
      localProvider_(std::move(localProvider)),
      claudeProvider_(std::move(claudeProvider)),
      openAIProvider_(std::move(openAIProvider)) {}

LLMEnhancer::~LLMEnhancer() = default;

LLMProvider* LLMEnhancer::currentProvider() const {
    const std::string raw = Settings::read(settings_, Settings::llmProvider);
    switch (llmProviderTypeFromRawValue(raw).value_or(LLMProviderType::none)) {
    case LLMProviderType::none: return nullptr;
    case LLMProviderType::local: return localProvider_.get();
    case LLMProviderType::claude: return claudeProvider_.get();
    case LLMProviderType::openai: return openAIProvider_.get();
    }
    return nullptr;
}

std::string LLMEnhancer::enhance(const std::string& text) const {
    if (!Settings::read(settings_, Settings::llmEnabled)) return text;
    LLMProvider* provider = currentProvider();
    if (provider == nullptr) return text;
    const std::string systemPrompt = selectedSystemPrompt(settings_);
    if (systemPrompt.empty()) return text;
    // Whatever the provider, only printable text is pasted and stored: the answer comes from a
    // model (or a server) and may hold terminal controls.
    const std::string answer = providertext::printableAnswer(provider->enhance(text, systemPrompt));
    if (providertext::isBlank(answer)) {
        throw MurmlyError::llmEnhancementFailed(provider->name() + " returned an empty text");
    }
    // A replacement character stands where bytes were no text: a healthy answer has none unless
    // the dictation had one, while a model that has broken down emits stray byte pieces.
    if (answer.find(replacementCharacter) != std::string::npos && text.find(replacementCharacter) == std::string::npos) {
        throw MurmlyError::llmEnhancementFailed(provider->name() + " returned a garbled text");
    }
    return answer;
}

}  // namespace murmly
