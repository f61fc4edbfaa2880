#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace input {

// The symbols every key of the keyboard gives, in each layout group and shift level, as read at
// one moment: what a shortcut on a symbol takes and what a synthesised key press of a symbol
// presses are keys, not symbols. With "us,ru" the V key gives "v" in the first group and
// "Cyrillic_em" in the second: a shortcut recorded as Ctrl+Cyrillic_em takes the very key that
// Ctrl+V presses. Key codes are XKB's (the evdev code plus 8), as X11 counts them.
class KeyTable {
public:
    // How a shortcut on a symbol takes keys. An X11 grab takes one key: the first that gives the
    // symbol, as Xlib finds it (each key's first symbol before any key's second, and so on). A
    // Wayland compositor binds a shortcut on every key that gives its symbol in some layout.
    enum class Binding { firstKey, everyKey };

    // One key's symbols, group after group, `width` levels each (NoSymbol where a group has
    // fewer), as X11 lays them out.
    struct Key {
        unsigned width = 0;
        std::vector<unsigned long> symbols;
    };

    KeyTable(Binding binding, std::map<unsigned, Key> keys);

    // The keyboard of the X server at `displayName` ($DISPLAY when empty), with the X11 grab's
    // binding; none without a display or its XKB extension.
    static std::optional<KeyTable> ofX11Display(const std::string& displayName = {});
    // The keyboard shortcuts take keys from in this session: in a Wayland session the
    // compositor's keymap (its bindings, and XWayland's keymap follows it); else, or when the
    // compositor hands none over, the X server's. None when neither is at hand.
    static std::optional<KeyTable> ofSession();

    // The keys a shortcut on `keysym` takes.
    std::vector<unsigned> keysTakenBy(unsigned long keysym) const;
    // The keys a synthesised press of `keysym` may press: in each group, the first key that gives
    // it without a modifier, and where a group has none, the one a grab would take.
    std::vector<unsigned> keysPressedFor(unsigned long keysym) const;
    // The symbols `key` gives without a modifier, one per group it has.
    std::vector<unsigned long> plainSymbolsOf(unsigned key) const;

private:
    std::optional<unsigned> firstKeyGiving(unsigned long keysym) const;

    Binding binding_;
    std::map<unsigned, Key> keys_;
};

}  // namespace input
