#pragma once

#include "Murmly/Enhancement/APIKeyProvider.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace foundation {
class UserDefaults;
}

namespace murmly {

class APIKeyStore;

// What a check of a stored API key found out. Only an explicit refusal by the service makes a
// key invalid; a rate limit or a server fault (unavailable) or no connection to the service at
// all (unreachable: offline, the name not resolved, no answer in time) says nothing about the key.
enum class KeyCheckResult { valid, invalid, unavailable, unreachable };

// A check's result, with the service's own words where it answered without saying anything about
// the key (a 403 for a model or region the key may not use, a rate limit, a fault): the failure a
// dictation shows for the same answer ("Claude API error (403): ..."), the key redacted.
struct KeyCheckAnswer {
    KeyCheckAnswer(KeyCheckResult result, std::string serviceMessage = {})
        : result(result), serviceMessage(std::move(serviceMessage)) {}

    KeyCheckResult result;
    std::string serviceMessage;

    friend bool operator==(const KeyCheckAnswer&, const KeyCheckAnswer&) = default;
};

// Checks the stored key of a provider off the GUI thread and calls `completion` on the GUI
// thread with the answer. Views take one, so that tests can answer in their own time.
using KeyChecker = std::function<void(APIKeyProvider provider, std::function<void(KeyCheckAnswer)> completion)>;

class APIKeyCheck {
public:
    // The provider's own key check with the key stored in `keys` now (a one-token message for
    // Claude, the model listing for OpenAI): one request. An answer that is no verdict on the key
    // (classify) carries the service's words. Blocks.
    static KeyCheckAnswer check(const std::shared_ptr<APIKeyStore>& keys, const foundation::UserDefaults& settings,
                                APIKeyProvider provider);
    // 200 valid; a refusal of the key (refusesKey) invalid; every other answer unavailable. The
    // key check judges by the rule of a dictation: a service may refuse the check's own request
    // (the model listing, the small model it asks) to a key that serves dictations well.
    static KeyCheckResult classify(long statusCode, std::string_view body);
    // Whether a reply says that the key is wrong: a 401 or 403 whose body says so (Claude's error
    // type "authentication_error", OpenAI's error code "invalid_api_key"), and a 401 that says
    // nothing else. Services also answer 401 for a scope or permission a restricted key lacks
    // (the error's type "permission_error", or its message speaking of permissions or scopes),
    // and 403 for a model, organisation or region the key may not use: neither says anything
    // against the key, which serves the requests it may make.
    static bool refusesKey(long statusCode, std::string_view body);
    // Runs check() on a worker thread of its own for every call.
    static KeyChecker standard(std::shared_ptr<APIKeyStore> keys, const foundation::UserDefaults& settings);
};

}  // namespace murmly
