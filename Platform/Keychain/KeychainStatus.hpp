#pragma once

#include <cstdint>
#include <string>

namespace keychain {

/// Result of a keychain operation: 0 for success, a negative number otherwise. The numbers are the
/// ones keychain callers traditionally print ("Failed to save key: -25291"), so that messages read
/// the same whichever store is behind them.
using Status = std::int32_t;

namespace status {
inline constexpr Status success = 0;
/// A parameter was unusable (an empty service or account).
inline constexpr Status param = -50;
/// The operation was cancelled.
inline constexpr Status userCanceled = -128;
/// No keychain is reachable: no session bus, no Secret Service, no default collection.
inline constexpr Status notAvailable = -25291;
/// No item matches the query.
inline constexpr Status itemNotFound = -25300;
/// The collection is locked and cannot be unlocked without asking the user.
inline constexpr Status interactionNotAllowed = -25308;
}  // namespace status

/// A short English explanation of a status, for logs.
std::string describeStatus(Status value);

}  // namespace keychain
