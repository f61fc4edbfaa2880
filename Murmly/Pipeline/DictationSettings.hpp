#pragma once

#include "Murmly/Core/LLMProviderType.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

#include <string>

namespace murmly {

// What a dictation reads from the settings: the language the engine is asked for, whether the
// clipboard is restored after the paste, whether the enhancer runs and with which provider. Read
// afresh at every dictation from the store it is handed, so that a change in the settings applies
// to the next one. A stored boolean of a default-true setting counts as it is; an absent key, or
// one holding anything else (even the text "false"), reads as true. Safe from any thread.
class DictationSettings {
public:
    explicit DictationSettings(const foundation::UserDefaults& defaults) : defaults_(&defaults) {}

    // "auto" while the language is detected, else the selected language.
    std::string language() const;
    bool restoreClipboard() const;
    // Off too while the selected cloud provider's stored key stands refused by the service (at
    // its last check or in an earlier dictation): that key is not sent again until it is verified
    // again or replaced, and the raw transcript is pasted at once.
    bool enhancementEnabled() const;
    // The provider "llmProvider" names; none for an absent setting or a text that names none.
    LLMProviderType enhancementProvider() const;

private:
    const foundation::UserDefaults* defaults_;
};

}  // namespace murmly
