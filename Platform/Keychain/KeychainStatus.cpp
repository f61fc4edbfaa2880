#include "Platform/Keychain/KeychainStatus.hpp"

namespace keychain {

std::string describeStatus(Status value) {
    switch (value) {
    case status::success: return "success";
    case status::param: return "invalid parameter";
    case status::userCanceled: return "cancelled";
    case status::notAvailable: return "no keychain is available";
    case status::itemNotFound: return "item not found";
    case status::interactionNotAllowed: return "keychain is locked";
    default: return "status " + std::to_string(value);
    }
}

}  // namespace keychain
