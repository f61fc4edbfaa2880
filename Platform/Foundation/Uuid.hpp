#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace foundation {

/// A 128-bit universally unique identifier. Default-constructed it is the nil identifier (all
/// zeros); `random()` makes a new version-4 identifier from the system's random source.
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;
    enum class Case { upper, lower };

    constexpr Uuid() = default;
    explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

    static Uuid random();
    /// Parses the canonical form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in either case;
    /// anything else gives nothing.
    static std::optional<Uuid> fromString(std::string_view text);

    /// The canonical form, upper-case by default.
    std::string toString(Case letterCase = Case::upper) const;

    const Bytes& bytes() const { return bytes_; }
    bool isNil() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

}  // namespace foundation

template <>
struct std::hash<foundation::Uuid> {
    std::size_t operator()(const foundation::Uuid& uuid) const noexcept;
};
