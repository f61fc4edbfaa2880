#include "Platform/Input/KeyTable.hpp"

#include "Platform/Input/Keymap.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <utility>

namespace input {

KeyTable::KeyTable(Binding binding, std::map<unsigned, Key> keys) : binding_(binding), keys_(std::move(keys)) {}

std::optional<KeyTable> KeyTable::ofX11Display(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!display) return std::nullopt;
    std::optional<KeyTable> table;
    if (XkbDescPtr xkb = XkbGetMap(display, XkbKeySymsMask | XkbKeyTypesMask, XkbUseCoreKbd)) {
        std::map<unsigned, Key> keys;
        for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
            const int count = XkbKeyNumSyms(xkb, code);
            if (count == 0) continue;
            const KeySym* symbols = XkbKeySymsPtr(xkb, code);
            keys[static_cast<unsigned>(code)] = {static_cast<unsigned>(XkbKeyGroupsWidth(xkb, code)),
                                                 std::vector<unsigned long>(symbols, symbols + count)};
        }
        XkbFreeKeyboard(xkb, 0, True);
        table.emplace(Binding::firstKey, std::move(keys));
    }
    XCloseDisplay(display);
    return table;
}

std::optional<KeyTable> KeyTable::ofSession() {
    if (const auto keymap = Keymap::ofWaylandSeat()) return keymap->keyTable();
    return ofX11Display();
}

std::optional<unsigned> KeyTable::firstKeyGiving(unsigned long keysym) const {
    // Xlib's order: every key's first symbol, then every key's second, and so on.
    for (std::size_t index = 0;; ++index) {
        bool any = false;
        for (const auto& [code, key] : keys_) {
            if (index >= key.symbols.size()) continue;
            any = true;
            if (key.symbols[index] == keysym) return code;
        }
        if (!any) return std::nullopt;
    }
}

std::vector<unsigned> KeyTable::keysTakenBy(unsigned long keysym) const {
    if (binding_ == Binding::firstKey) {
        const auto key = firstKeyGiving(keysym);
        return key ? std::vector<unsigned>{*key} : std::vector<unsigned>{};
    }
    std::vector<unsigned> taken;
    for (const auto& [code, key] : keys_) {
        if (std::ranges::find(key.symbols, keysym) != key.symbols.end()) taken.push_back(code);
    }
    return taken;
}

std::vector<unsigned> KeyTable::keysPressedFor(unsigned long keysym) const {
    std::size_t groups = 0;
    for (const auto& [code, key] : keys_) {
        if (key.width > 0) groups = std::max<std::size_t>(groups, key.symbols.size() / key.width);
    }
    std::vector<unsigned> pressed;
    const auto add = [&pressed](unsigned code) {
        if (std::ranges::find(pressed, code) == pressed.end()) pressed.push_back(code);
    };
    for (std::size_t group = 0; group < groups; ++group) {
        const auto found = std::ranges::find_if(keys_, [&](const auto& entry) {
            const Key& key = entry.second;
            return group * key.width < key.symbols.size() && key.symbols[group * key.width] == keysym;
        });
        if (found != keys_.end()) {
            add(found->first);
        } else {
            for (const unsigned code : keysTakenBy(keysym)) add(code);
        }
    }
    return pressed;
}

std::vector<unsigned long> KeyTable::plainSymbolsOf(unsigned code) const {
    const auto found = keys_.find(code);
    if (found == keys_.end() || found->second.width == 0) return {};
    std::vector<unsigned long> plain;
    for (std::size_t index = 0; index < found->second.symbols.size(); index += found->second.width) {
        plain.push_back(found->second.symbols[index]);
    }
    return plain;
}

}  // namespace input
