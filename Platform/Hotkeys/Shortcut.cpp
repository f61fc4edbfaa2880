#include "Platform/Hotkeys/Shortcut.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace hotkeys {
namespace {

constexpr std::array<std::pair<Shortcut::Modifier, std::string_view>, 4> modifierNames{{
    {Shortcut::control, "Ctrl"},
    {Shortcut::alt, "Alt"},
    {Shortcut::shift, "Shift"},
    {Shortcut::super, "Super"},
}};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

std::optional<unsigned> modifierNamed(std::string_view part) {
    for (const auto& [modifier, name] : modifierNames) {
        if (equalsIgnoringCase(part, name)) return modifier;
    }
    if (equalsIgnoringCase(part, "Control")) return Shortcut::control;
    if (equalsIgnoringCase(part, "Meta") || equalsIgnoringCase(part, "Win")) return Shortcut::super;
    return std::nullopt;
}

}  // namespace

bool Shortcut::typesNothing(unsigned long keysym) {
    if (keysym >= XK_F1 && keysym <= XK_F35) return true;
    // The vendor keys of multimedia keyboards (volume, play, mail...).
    if (keysym >= 0x1008FF01 && keysym <= 0x1008FFFF) return true;
    switch (keysym) {
    case XK_Pause:
    case XK_Print:
    case XK_Scroll_Lock:
    case XK_Break:
    case XK_Menu:
        return true;
    default:
        return false;
    }
}

bool Shortcut::leavesTypingAlone() const {
    // A key alone, even one that types nothing, has its own use in other programs.
    return modifiers != 0 && !isTyping();
}

bool Shortcut::isTyping() const {
    return !(modifiers & (control | alt | super)) && !typesNothing(keysym);
}

std::string Shortcut::toString() const {
    std::string text;
    for (const auto& [modifier, name] : modifierNames) {
        if (modifiers & modifier) {
            text += name;
            text += '+';
        }
    }
    const char* keyName = XKeysymToString(keysym);
    std::string key = keyName ? keyName : "?";
    // Letters read as capitals, as printed on the keys.
    if (key.size() == 1) key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    if (key == "space") key = "Space";
    return text + key;
}

std::optional<Shortcut> Shortcut::fromString(std::string_view text) {
    Shortcut shortcut;
    while (true) {
        const auto plus = text.find('+', 1);  // a lone "+" key stays a key
        const std::string_view part = text.substr(0, plus);
        if (plus == std::string_view::npos) {
            if (part.empty()) return std::nullopt;
            std::string name(part);
            if (name.size() == 1) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
            if (equalsIgnoringCase(name, "space")) name = "space";
            if (name == "+") name = "plus";
            const KeySym keysym = XStringToKeysym(name.c_str());
            if (keysym == NoSymbol) return std::nullopt;
            shortcut.keysym = keysym;
            return shortcut;
        }
        const auto modifier = modifierNamed(part);
        if (!modifier) return std::nullopt;
        shortcut.modifiers |= *modifier;
        text.remove_prefix(plus + 1);
    }
}

}  // namespace hotkeys
