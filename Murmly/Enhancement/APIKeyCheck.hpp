#pragma once

#include "Murmly/Enhancement/APIKeyProvider.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace foundation {
class UserDefaults;
}

namespace murmly {

class APIKeyStore;

// What a check of a stored API key found out. Only an explicit refusal by the service makes a
// key invalid; a rate limit or a server fault (unavailable) or no connection to the service at
// all (unreachable: offline, the name not resolved, no answer in time) says nothing about the key.
enum class KeyCheckResult { valid, invalid, unavailable, unreachable };

// Checks the stored key of a provider off the GUI thread and calls `completion` on the GUI
// thread with the answer. Views take one, so that tests can answer in their own time.
using KeyChecker = std::function<void(APIKeyProvider provider, std::function<void(KeyCheckResult)> completion)>;

class APIKeyCheck {
public:
    // The provider's own key check with the key stored in `keys` now (a one-token message for
    // Claude, the model listing for OpenAI): one request. Blocks.
    static KeyCheckResult check(const std::shared_ptr<APIKeyStore>& keys, const foundation::UserDefaults& settings,
                                APIKeyProvider provider);
    // 200 valid; 401 and 403 invalid; every other status unavailable. For the key check itself,
    // whose one request is about the key.
    static KeyCheckResult classify(long statusCode);
    // Whether a reply to another request (a dictation's enhancement) says that the key is wrong:
    // every 401, and a 403 whose body says so (Claude's error type "authentication_error",
    // OpenAI's error code "invalid_api_key"). Services also answer 403 for a model, organisation
    // or region the key may not use, which says nothing against the key.
    static bool refusesKey(long statusCode, std::string_view body);
    // Runs check() on a worker thread of its own for every call.
    static KeyChecker standard(std::shared_ptr<APIKeyStore> keys, const foundation::UserDefaults& settings);
};

}  // namespace murmly
