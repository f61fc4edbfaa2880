#include "Murmly/Pipeline/PasteKeys.hpp"

#include "Platform/Input/KeyTable.hpp"

#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace murmly {
namespace {

// One line per program: the name it gives in WM_CLASS (either half) and its paste keys. Add a
// terminal here when it turns up.
constexpr std::array<std::pair<std::string_view, PasteKeys>, 30> pasteKeysByClass{{
    {"gnome-terminal", PasteKeys::controlShiftV},
    {"gnome-terminal-server", PasteKeys::controlShiftV},
    {"org.gnome.terminal", PasteKeys::controlShiftV},
    {"kgx", PasteKeys::controlShiftV},  // GNOME Console
    {"org.gnome.console", PasteKeys::controlShiftV},
    {"konsole", PasteKeys::controlShiftV},
    {"org.kde.konsole", PasteKeys::controlShiftV},
    {"yakuake", PasteKeys::controlShiftV},
    {"xfce4-terminal", PasteKeys::controlShiftV},
    {"tilix", PasteKeys::controlShiftV},
    {"com.gexperts.tilix", PasteKeys::controlShiftV},
    {"kitty", PasteKeys::controlShiftV},
    {"alacritty", PasteKeys::controlShiftV},
    {"foot", PasteKeys::controlShiftV},
    {"footclient", PasteKeys::controlShiftV},
    {"terminator", PasteKeys::controlShiftV},
    {"mate-terminal", PasteKeys::controlShiftV},
    {"lxterminal", PasteKeys::controlShiftV},
    {"qterminal", PasteKeys::controlShiftV},
    {"terminology", PasteKeys::controlShiftV},
    {"sakura", PasteKeys::controlShiftV},
    {"guake", PasteKeys::controlShiftV},
    {"tilda", PasteKeys::controlShiftV},
    {"st-256color", PasteKeys::controlShiftV},
    {"org.wezfurlong.wezterm", PasteKeys::controlShiftV},
    {"xterm", PasteKeys::shiftInsert},
    {"uxterm", PasteKeys::shiftInsert},
    {"rxvt", PasteKeys::shiftInsert},
    {"urxvt", PasteKeys::shiftInsert},
    {"rxvt-unicode", PasteKeys::shiftInsert},
}};

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

PasteKeys pasteKeysFor(std::string_view instanceName, std::string_view className) {
    return knownPasteKeysFor(instanceName, className).value_or(PasteKeys::controlV);
}

std::optional<PasteKeys> knownPasteKeysFor(std::string_view instanceName, std::string_view className) {
    for (const auto& [name, keys] : pasteKeysByClass) {
        if (equalIgnoringCase(name, instanceName) || equalIgnoringCase(name, className)) return keys;
    }
    return std::nullopt;
}

hotkeys::Shortcut shortcutOf(PasteKeys keys) {
    using hotkeys::Shortcut;
    switch (keys) {
    case PasteKeys::controlShiftV: return {XK_v, Shortcut::control | Shortcut::shift};
    case PasteKeys::shiftInsert: return {XK_Insert, Shortcut::shift};
    case PasteKeys::controlV: break;
    }
    return {XK_v, Shortcut::control};
}

std::optional<hotkeys::Shortcut> pasteShortcutTakenBy(const hotkeys::Shortcut& shortcut, const input::KeyTable* keys) {
    const std::vector<unsigned> taken = keys ? keys->keysTakenBy(shortcut.keysym) : std::vector<unsigned>{};
    for (const PasteKeys each : {PasteKeys::controlV, PasteKeys::controlShiftV, PasteKeys::shiftInsert}) {
        const hotkeys::Shortcut paste = shortcutOf(each);
        if (paste.modifiers != shortcut.modifiers) continue;
        if (paste.keysym == shortcut.keysym) return paste;
        if (!keys) continue;
        const std::vector<unsigned> pressed = keys->keysPressedFor(paste.keysym);
        if (std::ranges::find_first_of(taken, pressed) != taken.end()) return paste;
    }
    return std::nullopt;
}

}  // namespace murmly
