#include "Platform/Input/Keymap.hpp"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

namespace input {
namespace {

using Clock = std::chrono::steady_clock;

// A context that ignores the XKB_DEFAULT_* variables: a keymap asked for by names is the one named.
xkb_context* newContext() { return xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES); }

// What the registry, the seat and its keyboard tell.
struct Seat {
    wl_seat* seat = nullptr;
    bool hasKeyboard = false;
    std::optional<std::string> keymapText;
};

void onSeatGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* seat = static_cast<Seat*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !seat->seat) {
        seat->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    }
}
void onSeatGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener seatRegistryListener = {onSeatGlobal, onSeatGlobalRemove};

void onCapabilities(void* data, wl_seat*, uint32_t capabilities) {
    static_cast<Seat*>(data)->hasKeyboard = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
}
void onSeatName(void*, wl_seat*, const char*) {}
const wl_seat_listener seatListener = {onCapabilities, onSeatName};

void onKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
    auto* seat = static_cast<Seat*>(data);
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
        // Shared read-only with the compositor, and with every other client: mapped privately.
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {
            const auto* text = static_cast<const char*>(mapped);
            seat->keymapText = std::string(text, ::strnlen(text, size));
            ::munmap(mapped, size);
        }
    }
    ::close(fd);
}
void onEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void onLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void onKey(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void onModifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void onRepeatInfo(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener keyboardListener = {onKeymap, onEnter, onLeave, onKey, onModifiers, onRepeatInfo};

void onSyncDone(void* data, wl_callback* callback, uint32_t) {
    *static_cast<bool*>(data) = true;
    wl_callback_destroy(callback);
}
const wl_callback_listener syncListener = {onSyncDone};

// wl_display_roundtrip with a deadline: a compositor that hangs must not hold the paste forever.
// Whether every event sent before the compositor answered has been handled.
bool roundTrip(wl_display* display, Clock::time_point deadline) {
    bool done = false;
    wl_callback* callback = wl_display_sync(display);
    wl_callback_add_listener(callback, &syncListener, &done);
    const int fd = wl_display_get_fd(display);
    while (!done) {
        if (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) break;
            continue;
        }
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd readable{fd, POLLIN, 0};
        const int ready = left > 0 ? ::poll(&readable, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) {
            wl_display_cancel_read(display);
            continue;
        }
        if (ready <= 0) {
            wl_display_cancel_read(display);
            break;
        }
        if (wl_display_read_events(display) != 0 || wl_display_dispatch_pending(display) < 0) break;
    }
    if (!done) wl_callback_destroy(callback);
    return done;
}

// The seat's keyboard on a connection kept for the process's life, so that a read of the keymap
// costs one round trip to the compositor rather than a new connection and three.
struct KeptKeyboard {
    // On the display $WAYLAND_DISPLAY names (`name`).
    explicit KeptKeyboard(std::string name) : displayName(std::move(name)) {}
    KeptKeyboard(const KeptKeyboard&) = delete;
    KeptKeyboard& operator=(const KeptKeyboard&) = delete;
    ~KeptKeyboard() {
        if (keyboard) wl_keyboard_destroy(keyboard);
        if (seat.seat) wl_seat_destroy(seat.seat);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
    }

    // Whether the seat has a keyboard and the compositor handed its keymap over.
    bool connect(Clock::time_point deadline) {
        display = wl_display_connect(nullptr);
        if (!display) return false;
        registry = wl_display_get_registry(display);
        wl_registry_add_listener(registry, &seatRegistryListener, &seat);
        // The seat is bound while the registry is read, its capabilities come after, and the
        // keymap once its keyboard is asked for (and again whenever the layouts change).
        if (!roundTrip(display, deadline) || !seat.seat) return false;
        wl_seat_add_listener(seat.seat, &seatListener, &seat);
        if (!roundTrip(display, deadline) || !seat.hasKeyboard) return false;
        keyboard = wl_seat_get_keyboard(seat.seat);
        wl_keyboard_add_listener(keyboard, &keyboardListener, &seat);
        return roundTrip(display, deadline) && seat.keymapText;
    }

    const std::string displayName;
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_keyboard* keyboard = nullptr;
    Seat seat;
};

}  // namespace

void Keymap::Deleter::operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }

Keymap::Keymap(xkb_keymap* keymap) : keymap_(keymap) {}
Keymap::Keymap(Keymap&&) noexcept = default;
Keymap& Keymap::operator=(Keymap&&) noexcept = default;
Keymap::~Keymap() = default;

std::optional<Keymap> Keymap::ofText(const std::string& text) {
    xkb_context* context = newContext();
    if (!context) return std::nullopt;
    xkb_keymap* keymap =
        xkb_keymap_new_from_buffer(context, text.data(), text.size(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_context_unref(context);
    if (!keymap) return std::nullopt;
    return Keymap(keymap);
}

std::optional<Keymap> Keymap::ofLayouts(const std::string& layouts, const std::string& variants) {
    xkb_context* context = newContext();
    if (!context) return std::nullopt;
    const xkb_rule_names names{"evdev", "pc105", layouts.c_str(), variants.c_str(), ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_context_unref(context);
    if (!keymap) return std::nullopt;
    return Keymap(keymap);
}

std::optional<Keymap> Keymap::ofWaylandSeat() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) return std::nullopt;
    const auto deadline = Clock::now() + answerLimit;
    static std::mutex mutex;
    static std::unique_ptr<KeptKeyboard> kept;
    std::lock_guard lock(mutex);
    // One round trip on the kept connection: every keymap the compositor sent before its answer
    // (the user changed the layouts) has arrived by then. A connection that ended, or a compositor
    // that does not answer, is given up and another is made.
    if (kept && (kept->displayName != name || !roundTrip(kept->display, deadline))) kept.reset();
    if (!kept) {
        auto made = std::make_unique<KeptKeyboard>(name);
        if (!made->connect(deadline)) return std::nullopt;
        kept = std::move(made);
    }
    return ofText(*kept->seat.keymapText);
}

std::optional<unsigned> Keymap::evdevCodeOf(unsigned long keysym) const {
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap_.get());
    const xkb_keycode_t first = xkb_keymap_min_keycode(keymap_.get());
    const xkb_keycode_t last = xkb_keymap_max_keycode(keymap_.get());
    for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
        for (xkb_keycode_t code = first; code <= last; ++code) {
            if (code < 8 || layout >= xkb_keymap_num_layouts_for_key(keymap_.get(), code)) continue;
            const xkb_keysym_t* symbols = nullptr;
            const int count = xkb_keymap_key_get_syms_by_level(keymap_.get(), code, layout, 0, &symbols);
            for (int k = 0; k < count; ++k) {
                if (symbols[k] == keysym) return code - 8;
            }
        }
    }
    return std::nullopt;
}

KeyTable Keymap::keyTable(KeyTable::Binding binding) const {
    xkb_keymap* keymap = keymap_.get();
    std::map<unsigned, KeyTable::Key> keys;
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
        const xkb_layout_index_t groups = xkb_keymap_num_layouts_for_key(keymap, code);
        unsigned width = 0;
        for (xkb_layout_index_t group = 0; group < groups; ++group) {
            width = std::max<unsigned>(width, xkb_keymap_num_levels_for_key(keymap, code, group));
        }
        if (width == 0) continue;
        KeyTable::Key key{width, std::vector<unsigned long>(std::size_t{groups} * width, XKB_KEY_NoSymbol)};
        for (xkb_layout_index_t group = 0; group < groups; ++group) {
            for (xkb_level_index_t level = 0; level < width; ++level) {
                const xkb_keysym_t* symbols = nullptr;
                if (xkb_keymap_key_get_syms_by_level(keymap, code, group, level, &symbols) > 0) {
                    key.symbols[group * width + level] = symbols[0];
                }
            }
        }
        keys.emplace(code, std::move(key));
    }
    return KeyTable(binding, std::move(keys));
}

std::vector<std::string> Keymap::layoutNames() const {
    std::vector<std::string> names;
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap_.get());
    for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
        const char* name = xkb_keymap_layout_get_name(keymap_.get(), layout);
        names.emplace_back(name ? name : "");
    }
    return names;
}

}  // namespace input
