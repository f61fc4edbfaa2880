#pragma once

#include <optional>
#include <string>

namespace foundation {

/// The parts of an absolute address "scheme://[user@]host[:port][/path...]" that the model hub
/// client decides by: which proxy entries to make, and whether a token may travel to the host.
struct HubAddress {
    std::string scheme;  ///< lower case
    std::string host;    ///< lower case, without the brackets of an IPv6 literal
    std::optional<int> port;

    /// The parts of an absolute address with a host, or nothing for a relative address, one
    /// without "//" after the scheme, an empty host or a port that is not a number up to 65535.
    static std::optional<HubAddress> parse(const std::string& text);

    /// Whether `text` is a well-formed address, absolute or relative: only characters allowed in
    /// addresses, complete percent escapes, and for an absolute one a parsable authority.
    static bool isWellFormed(const std::string& text);

    /// `text` with any user information ("user:password@") before the host replaced by "***@",
    /// so that an address can be logged.
    static std::string redacted(const std::string& text);

    /// A host of the loopback interface: "localhost", 127.0.0.0/8 or ::1.
    bool isLoopback() const;
};

}  // namespace foundation
