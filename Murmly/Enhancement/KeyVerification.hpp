#pragma once

#include "Murmly/Enhancement/APIKeyProvider.hpp"
#include "Murmly/Enhancement/APIKeyCheck.hpp"
#include "Murmly/Core/LLMProviderType.hpp"

#include <optional>
#include <string>
#include <vector>

namespace foundation {
class UserDefaults;
}

namespace murmly {

// The answer of the last check of a stored API key, kept in the settings with the key's
// fingerprint (a hash of the key, APIKeyStore::fingerprint), so that every view says the same about
// the key (onboarding, the AI tab, the menu window), also after Settings was closed, and another
// key saved counts as unchecked, even one whose masked preview is the same. Never touches the
// keychain.
class KeyVerification {
public:
    // Remembers a valid or invalid answer for the key stored now; a check the service did not
    // answer (unavailable, unreachable) says nothing about the key and changes nothing.
    static void record(foundation::UserDefaults& defaults, APIKeyProvider provider, KeyCheckResult result);
    // Remembers, as a failed check would, that the service refused the key whose fingerprint is
    // `refusedFingerprint` in a request made with it, such as a dictation's enhancement; unless
    // another key is stored by now, which keeps its own answer.
    static void recordRefusal(foundation::UserDefaults& defaults, APIKeyProvider provider,
                              const std::string& refusedFingerprint);
    // The last answer for the key stored now, or nothing when that key was never checked.
    static std::optional<KeyCheckResult> lastResult(const foundation::UserDefaults& defaults, APIKeyProvider provider);
    // Whether a key is stored that no check refused: "Active" and "AI On" for every view. A check
    // that could not reach the service (offline) changes nothing, in this session or the next.
    static bool isUsable(const foundation::UserDefaults& defaults, APIKeyProvider provider);
    // Whether `provider` is a cloud provider whose stored key the service refused: a dictation
    // then pastes its raw transcript at once rather than send that key again.
    static bool isRefused(const foundation::UserDefaults& defaults, LLMProviderType provider);
    // The settings the answers above are read from: a view that shows them watches these.
    static std::vector<std::string> settingKeys(APIKeyProvider provider);
};

}  // namespace murmly
