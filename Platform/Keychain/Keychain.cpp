#include "Platform/Keychain/Keychain.hpp"

#include "Platform/Keychain/SecretServiceKeychain.hpp"

namespace keychain {

std::shared_ptr<Keychain> Keychain::standard() {
    static const std::shared_ptr<Keychain> instance = std::make_shared<SecretServiceKeychain>();
    return instance;
}

}  // namespace keychain
