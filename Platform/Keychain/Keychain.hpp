#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Keychain/KeychainStatus.hpp"

namespace keychain {

/// One generic-password item: a secret identified by a service and an account.
/// The secret is kept only in the keychain; the item is readable while the user's keyring is
/// unlocked (the Secret Service's counterpart of "accessible when unlocked").
struct GenericPassword {
    std::string service;
    std::string account;
    std::vector<std::uint8_t> data;
};

/// Store of generic-password items. Implementations are safe to call from any thread; calls
/// block until the store has answered.
class Keychain {
public:
    virtual ~Keychain() = default;

    /// Adds the item, replacing an item with the same service and account.
    virtual Status add(const GenericPassword& item) = 0;
    /// Deletes the item with this service and account; itemNotFound when there is none.
    virtual Status remove(const std::string& service, const std::string& account) = 0;
    /// Reads the secret of the item with this service and account into `data`
    /// (left untouched unless the result is success).
    virtual Status copy(const std::string& service, const std::string& account,
                        std::vector<std::uint8_t>& data) = 0;

    /// The user's keychain: the Secret Service of the session (see SecretServiceKeychain).
    static std::shared_ptr<Keychain> standard();
};

}  // namespace keychain
