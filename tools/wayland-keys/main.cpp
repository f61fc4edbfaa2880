// Presses key combinations on a Wayland compositor through the virtual-keyboard protocol:
//   murmly_wayland_keys <combination>...    e.g. Control_L+Shift_L+v Return
// Each combination is X keysym names joined by "+": all are pressed in order, then released in
// reverse. The keyboard carries the whole "us" keymap, as a real keyboard does: a keymap holding
// only the keys pressed would, once XWayland takes it over, leave X11 programs (Murmly's own
// paste) without the keys they look up.
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

struct Globals {
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* globals = static_cast<Globals*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !globals->seat) {
        globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        globals->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registryListener = {onGlobal, onGlobalRemove};

// The first key code whose first level gives the keysym.
xkb_keycode_t keycodeOf(xkb_keymap* keymap, xkb_keysym_t keysym) {
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
        const xkb_keysym_t* symbols = nullptr;
        const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &symbols);
        for (int k = 0; k < count; ++k) {
            if (symbols[k] == keysym) return code;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <keysym>[+<keysym>...]...\n", argv[0]);
        return 2;
    }
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* keymap = context ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    if (!keymap) {
        std::fprintf(stderr, "no \"us\" keymap (xkb-data)\n");
        return 1;
    }
    std::vector<std::vector<xkb_keycode_t>> combinations;
    for (int a = 1; a < argc; ++a) {
        std::vector<xkb_keycode_t> codes;
        std::string rest = argv[a];
        while (!rest.empty()) {
            const auto plus = rest.find('+', 1);
            const std::string name = rest.substr(0, plus);
            rest = plus == std::string::npos ? "" : rest.substr(plus + 1);
            const xkb_keysym_t keysym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
            const xkb_keycode_t code = keysym == XKB_KEY_NoSymbol ? 0 : keycodeOf(keymap, keysym);
            if (!code) {
                std::fprintf(stderr, "no key for %s\n", name.c_str());
                return 2;
            }
            codes.push_back(code);
        }
        combinations.push_back(codes);
    }

    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "no Wayland display\n");
        return 1;
    }
    Globals globals;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &globals);
    wl_display_roundtrip(display);
    if (!globals.seat || !globals.manager) {
        std::fprintf(stderr, "the compositor offers no virtual keyboard\n");
        return 1;
    }
    zwp_virtual_keyboard_v1* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(globals.manager, globals.seat);

    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    const std::size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("keymap", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, text, size) != static_cast<ssize_t>(size)) {
        std::fprintf(stderr, "cannot hand the keymap over\n");
        return 1;
    }
    std::free(text);
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
    wl_display_roundtrip(display);

    // Key codes go out as evdev codes (xkb's minus 8), and the modifiers as xkb sees them.
    xkb_state* state = xkb_state_new(keymap);
    uint32_t time = 0;
    const auto send = [&](xkb_keycode_t code, bool down) {
        zwp_virtual_keyboard_v1_key(keyboard, time += 10, code - 8, down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        xkb_state_update_key(state, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
        zwp_virtual_keyboard_v1_modifiers(keyboard, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                                          xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                                          xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
                                          xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
        wl_display_roundtrip(display);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    for (const auto& codes : combinations) {
        for (const auto code : codes) send(code, true);
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) send(*it, false);
    }
    // Gone with the keyboard, the keymap stays with the seat until a real keyboard sends its own.
    zwp_virtual_keyboard_v1_destroy(keyboard);
    wl_display_roundtrip(display);
    xkb_state_unref(state);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    wl_display_disconnect(display);
    return 0;
}
