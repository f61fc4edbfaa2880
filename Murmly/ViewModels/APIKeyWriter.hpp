#pragma once

#include "Murmly/Enhancement/APIKeyProvider.hpp"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QObject;

namespace murmly {

class APIKeyStore;

// Stores and removes API keys for the views, off the GUI thread: a keychain call can wait for its
// time limit (15 s) on a keyring that does not answer, such as a locked collection whose unlock
// prompt nobody answers. The answer reaches `completion` on the GUI thread, and only while
// `receiver` still exists.
class APIKeyWriter {
public:
    // keys->save; `completion` gets the description of the failure, or none once stored. The
    // store is kept until the call returns. Text that cannot be a key is refused without a store.
    static void save(QObject* receiver, std::shared_ptr<APIKeyStore> keys, std::string key, APIKeyProvider provider,
                     std::function<void(std::optional<QString> failure)> completion);
    // Why `key` cannot be an API key, for the user; none for text that can. A key is one word of
    // printable ASCII (letters, digits, signs such as - and _) of 20 to 400 characters; spaces
    // around it are left out, as a paste often brings them.
    static std::optional<QString> refusal(const std::string& key);
    // keys->delete_.
    static void remove(QObject* receiver, std::shared_ptr<APIKeyStore> keys, APIKeyProvider provider,
                       std::function<void()> completion);
};

}  // namespace murmly
