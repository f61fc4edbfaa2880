#pragma once

#include <mutex>

#include "Platform/Keychain/Keychain.hpp"

namespace keychain {

/// Generic passwords in the freedesktop Secret Service (gnome-keyring, KWallet's bridge, ...)
/// through libsecret. Items carry the attributes "service" and "account" under a schema of our
/// own and go to the default collection. Without a reachable session bus every operation answers
/// notAvailable at once: no bus is started on demand and nothing is ever written elsewhere.
class SecretServiceKeychain final : public Keychain {
public:
    /// The name of the item schema, stored with every item.
    static constexpr const char* schemaName = "com.murmly.app.GenericPassword";

    Status add(const GenericPassword& item) override;
    Status remove(const std::string& service, const std::string& account) override;
    Status copy(const std::string& service, const std::string& account,
                std::vector<std::uint8_t>& data) override;

    /// Whether a session bus address is known (DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus).
    static bool sessionBusConfigured();

private:
    std::mutex mutex_;
};

}  // namespace keychain
