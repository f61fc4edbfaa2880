#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Keychain/Keychain.hpp"

namespace murmly::test {

/// An in-memory keychain for tests, with knobs to refuse operations and counters of calls.
class FakeKeychain final : public keychain::Keychain {
public:
    keychain::Status add(const keychain::GenericPassword& item) override;
    keychain::Status remove(const std::string& service, const std::string& account) override;
    keychain::Status copy(const std::string& service, const std::string& account,
                          std::vector<std::uint8_t>& data) override;

    /// Puts an item in place without counting it, as another program would.
    void preset(const std::string& service, const std::string& account, const std::string& secret);
    std::optional<std::string> secret(const std::string& service, const std::string& account) const;

    keychain::Status addStatus = keychain::status::success;   ///< answer of add() (items kept only on success)
    keychain::Status readStatus = keychain::status::success;  ///< answer of copy() for a present item, when not success
    int adds = 0;
    int removes = 0;
    int copies = 0;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> items_;
};

}  // namespace murmly::test
