#include "FakeKeychain.hpp"

namespace murmly::test {

keychain::Status FakeKeychain::add(const keychain::GenericPassword& item) {
    std::lock_guard lock(mutex_);
    ++adds;
    if (addStatus != keychain::status::success) return addStatus;
    items_[{item.service, item.account}] = item.data;
    return keychain::status::success;
}

keychain::Status FakeKeychain::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    ++removes;
    return items_.erase({service, account}) > 0 ? keychain::status::success : keychain::status::itemNotFound;
}

keychain::Status FakeKeychain::copy(const std::string& service, const std::string& account,
                                    std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    ++copies;
    if (readStatus != keychain::status::success) return readStatus;
    const auto found = items_.find({service, account});
    if (found == items_.end()) return keychain::status::itemNotFound;
    data = found->second;
    return keychain::status::success;
}

void FakeKeychain::preset(const std::string& service, const std::string& account, const std::string& secret) {
    std::lock_guard lock(mutex_);
    items_[{service, account}] = std::vector<std::uint8_t>(secret.begin(), secret.end());
}

std::optional<std::string> FakeKeychain::secret(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    const auto found = items_.find({service, account});
    if (found == items_.end()) return std::nullopt;
    return std::string(found->second.begin(), found->second.end());
}

}  // namespace murmly::test
