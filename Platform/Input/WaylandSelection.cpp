#include "Platform/Input/WaylandSelection.hpp"

#include "Platform/Input/InputError.hpp"

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace input {
namespace {

[[noreturn]] void selectionUnavailable(const std::string& why) {
    throw InputError(InputError::Case::clipboardUnavailable, why);
}

// One read: the connection, the device's offers with their types, and the selection among them.
struct Reader {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
    zwlr_data_control_offer_v1* selection = nullptr;

    ~Reader() {
        for (const auto& [offer, types] : offers) zwlr_data_control_offer_v1_destroy(offer);
        if (device) zwlr_data_control_device_v1_destroy(device);
        if (manager) zwlr_data_control_manager_v1_destroy(manager);
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
    }

    static void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
        auto* self = static_cast<Reader*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat) {
            self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && !self->manager) {
            self->manager = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
        }
    }
    static void onGlobalRemove(void*, wl_registry*, uint32_t) {}
    static constexpr wl_registry_listener registryListener = {onGlobal, onGlobalRemove};

    static void onOfferType(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
        static_cast<Reader*>(data)->offers[offer].emplace_back(type);
    }
    static constexpr zwlr_data_control_offer_v1_listener offerListener = {onOfferType};

    static void onDataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<Reader*>(data);
        self->offers[offer];
        zwlr_data_control_offer_v1_add_listener(offer, &offerListener, self);
    }
    static void onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static_cast<Reader*>(data)->selection = offer;
    }
    static void onFinished(void*, zwlr_data_control_device_v1*) {}
    static constexpr zwlr_data_control_device_v1_listener deviceListener = {onDataOffer, onSelection, onFinished};
};

// All the bytes the owner writes into `fd` until it closes its end, or nothing after `deadline`.
bool readAll(int fd, std::string& bytes, std::chrono::steady_clock::time_point deadline) {
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return false;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

WaylandClipboard::Contents WaylandSelection::read(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) selectionUnavailable("no Wayland display");
    Reader reader;
    reader.display = wl_display_connect(nullptr);
    if (!reader.display) selectionUnavailable(std::string("cannot connect to the Wayland display ") + name);
    reader.registry = wl_display_get_registry(reader.display);
    wl_registry_add_listener(reader.registry, &Reader::registryListener, &reader);
    if (wl_display_roundtrip(reader.display) < 0) selectionUnavailable("the Wayland display does not answer");
    if (!reader.manager) selectionUnavailable("the compositor offers no clipboard manager protocol");
    if (!reader.seat) selectionUnavailable("the compositor has no seat");
    reader.device = zwlr_data_control_manager_v1_get_data_device(reader.manager, reader.seat);
    zwlr_data_control_device_v1_add_listener(reader.device, &Reader::deviceListener, &reader);
    // The device announces the selection at once; a second round trip has the offer's types.
    if (wl_display_roundtrip(reader.display) < 0 || wl_display_roundtrip(reader.display) < 0) {
        selectionUnavailable("the Wayland display does not answer");
    }
    WaylandClipboard::Contents contents;
    if (!reader.selection) return contents;
    for (const std::string& type : reader.offers[reader.selection]) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) selectionUnavailable(std::string("no pipe: ") + std::strerror(errno));
        zwlr_data_control_offer_v1_receive(reader.selection, type.c_str(), ends[1]);
        wl_display_flush(reader.display);
        ::close(ends[1]);
        std::string bytes;
        const bool whole = readAll(ends[0], bytes, deadline);
        ::close(ends[0]);
        if (!whole) selectionUnavailable("the program that owns the clipboard did not hand over its " + type + " in time");
        contents.emplace_back(type, std::move(bytes));
    }
    return contents;
}

}  // namespace input
