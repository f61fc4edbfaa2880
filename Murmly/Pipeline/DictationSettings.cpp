#include "Murmly/Pipeline/DictationSettings.hpp"

#include "Murmly/Core/Settings.hpp"
#include "Murmly/Enhancement/KeyVerification.hpp"

namespace murmly {

std::string DictationSettings::language() const {
    if (Settings::read(*defaults_, Settings::autoDetectLanguage)) return "auto";
    return Settings::read(*defaults_, Settings::selectedLanguage);
}

bool DictationSettings::restoreClipboard() const { return Settings::read(*defaults_, Settings::restoreClipboard); }

bool DictationSettings::enhancementEnabled() const {
    return Settings::read(*defaults_, Settings::llmEnabled) && !KeyVerification::isRefused(*defaults_, enhancementProvider());
}

LLMProviderType DictationSettings::enhancementProvider() const {
    return llmProviderTypeFromRawValue(Settings::read(*defaults_, Settings::llmProvider)).value_or(LLMProviderType::none);
}

}  // namespace murmly
