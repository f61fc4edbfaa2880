#pragma once

#include "Platform/Input/KeyTable.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct xkb_keymap;

namespace input {

// A keyboard map as XKB compiles it (libxkbcommon): which symbol each key gives, one group per
// layout the user configured ("ru,us" gives two). A desktop that is handed a key code turns it
// into a symbol with its own map; one handed a symbol (an X keysym) has to find a key for it, and
// some look in the first layout only: Plasma 5.27's portal drops a Ctrl+V whose "v" the first
// layout lacks, and says nothing. A key code found here in any layout is pressed as a real key
// would be, and a program then reads Ctrl+V from it as it does under the user's own fingers.
class Keymap {
public:
    // How long the compositor may take to hand its keymap over.
    static constexpr std::chrono::seconds answerLimit{2};

    // The keymap the session's Wayland compositor ($WAYLAND_DISPLAY) hands to keyboard clients of
    // its seat: the one it reads the key codes it is sent with, with every configured layout, as
    // it is now (a layout added in the settings gives a new one): at every call, after the
    // compositor answered a round trip on a connection kept for that. None
    // without a Wayland display, or when the compositor hands none over within answerLimit.
    static std::optional<Keymap> ofWaylandSeat();
    // The keymap of XKB's "evdev" rules for `layouts` (comma-separated, "ru,us") with their
    // `variants`; none when the system's XKB data does not know them.
    static std::optional<Keymap> ofLayouts(const std::string& layouts, const std::string& variants = {});
    // Compiled from a keymap's text (XKB's text format); none when it does not compile.
    static std::optional<Keymap> ofText(const std::string& text);

    Keymap(Keymap&&) noexcept;
    Keymap& operator=(Keymap&&) noexcept;
    ~Keymap();

    // The evdev code (XKB's key code less 8, as the kernel and the desktop portals count keys) of
    // the first key that gives `keysym` without a modifier, searching the layouts in their order;
    // none when no layout has such a key.
    std::optional<unsigned> evdevCodeOf(unsigned long keysym) const;

    // The layouts' names, in their order ("Russian", "English (US)").
    std::vector<std::string> layoutNames() const;

    // Every key's symbols, by default with a compositor's binding of shortcuts (on every key that
    // gives the symbol).
    KeyTable keyTable(KeyTable::Binding binding = KeyTable::Binding::everyKey) const;

private:
    struct Deleter {
        void operator()(xkb_keymap* keymap) const;
    };
    explicit Keymap(xkb_keymap* keymap);
    std::unique_ptr<xkb_keymap, Deleter> keymap_;
};

}  // namespace input
