#pragma once

#include <chrono>
#include <mutex>

#include "Platform/Keychain/Keychain.hpp"

namespace keychain {

/// Generic passwords in the freedesktop Secret Service (gnome-keyring, KWallet's bridge, ...)
/// through libsecret. Items carry the attributes "service" and "account" under a schema of our
/// own and go to the default collection. Without a reachable session bus every operation answers
/// notAvailable at once: no bus is started on demand and nothing is ever written elsewhere.
///
/// Every call has a time limit: a keyring that does not answer (a locked collection whose unlock
/// prompt nobody answers, a hung daemon) is given up on after it, with interactionNotAllowed,
/// so that no caller waits for good.
class SecretServiceKeychain final : public Keychain {
public:
    /// The name of the item schema, stored with every item.
    static constexpr const char* schemaName = "com.murmly.app.GenericPassword";
    static constexpr std::chrono::milliseconds defaultTimeLimit{15000};

    explicit SecretServiceKeychain(std::chrono::milliseconds timeLimit = defaultTimeLimit) : timeLimit_(timeLimit) {}

    Status add(const GenericPassword& item) override;
    Status remove(const std::string& service, const std::string& account) override;
    Status copy(const std::string& service, const std::string& account,
                std::vector<std::uint8_t>& data) override;

    /// Whether a session bus address is known (DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus).
    static bool sessionBusConfigured();

private:
    std::mutex mutex_;
    std::chrono::milliseconds timeLimit_;
};

}  // namespace keychain
