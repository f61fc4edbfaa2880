#pragma once
// Another program that reads the Wayland clipboard, as clipboard managers and wl-paste do: it asks
// the compositor for the clipboard through the data-control protocol, and the clipboard's owner
// writes into a pipe whose read end the test then uses as such a program might: reads it to the
// end, slowly, in part, or not at all. Link murmly_data_control_client (DataControlClient.cmake).
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace murmly::test {

class DataControlClient {
public:
    // Connects to $WAYLAND_DISPLAY; throws std::runtime_error where the compositor lacks the
    // protocol or a seat.
    DataControlClient() {
        display_ = wl_display_connect(nullptr);
        if (!display_) throw std::runtime_error("no Wayland display");
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &registryListener, this);
        wl_display_roundtrip(display_);
        if (!manager_ || !seat_) {
            release();
            throw std::runtime_error("the compositor offers no data-control manager and seat");
        }
        device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
        zwlr_data_control_device_v1_add_listener(device_, &deviceListener, this);
        wl_display_roundtrip(display_);
    }
    ~DataControlClient() { release(); }
    DataControlClient(const DataControlClient&) = delete;
    DataControlClient& operator=(const DataControlClient&) = delete;

    // The read end of a pipe the clipboard's owner writes `type` into (the caller closes it), or
    // -1 when the clipboard is empty.
    int receive(const char* type = "text/plain;charset=utf-8") {
        wl_display_roundtrip(display_);  // the latest selection
        if (!selection_) return -1;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
        zwlr_data_control_offer_v1_receive(selection_, type, ends[1]);
        wl_display_flush(display_);
        ::close(ends[1]);
        return ends[0];
    }

private:
    static void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
        auto* self = static_cast<DataControlClient*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_) {
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && !self->manager_) {
            self->manager_ = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
        }
    }
    static void onGlobalRemove(void*, wl_registry*, uint32_t) {}
    static constexpr wl_registry_listener registryListener = {onGlobal, onGlobalRemove};

    // The offers' types are not needed: the test asks for the type it knows.
    static void onDataOffer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
    static void onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<DataControlClient*>(data);
        if (self->selection_ && self->selection_ != offer) zwlr_data_control_offer_v1_destroy(self->selection_);
        self->selection_ = offer;
    }
    static void onFinished(void*, zwlr_data_control_device_v1*) {}
    static constexpr zwlr_data_control_device_v1_listener deviceListener = {onDataOffer, onSelection, onFinished};

    void release() {
        if (selection_) zwlr_data_control_offer_v1_destroy(selection_);
        if (device_) zwlr_data_control_device_v1_destroy(device_);
        if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
        if (seat_) wl_seat_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        wl_display_disconnect(display_);
    }

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_data_control_manager_v1* manager_ = nullptr;
    zwlr_data_control_device_v1* device_ = nullptr;
    zwlr_data_control_offer_v1* selection_ = nullptr;
};

// Reads `fd` to its end, for at most `limit`; what came (the caller closes `fd`).
inline std::string readToEnd(int fd, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return bytes;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// Readers that give up early or take their time, as a clipboard's owner meets them.
enum class Reading {
    whole,           // reads everything at once (a paste)
    closesAtOnce,    // closes its end before the owner writes (a paste given up)
    takesFiveBytes,  // `wl-paste | head -c 5`
    startsLate,      // reads everything, from 2.5 s after asking on (a busy program)
};

// Asks `client` for the clipboard and reads as `reading` says: what came.
inline std::string readAs(DataControlClient& client, Reading reading) {
    const int fd = client.receive();
    if (fd < 0) return "<no selection>";
    std::string bytes;
    if (reading == Reading::takesFiveBytes) {
        bytes.resize(5);
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
    } else if (reading != Reading::closesAtOnce) {
        if (reading == Reading::startsLate) ::usleep(2500 * 1000);
        bytes = readToEnd(fd);
    }
    ::close(fd);
    return bytes;
}

}  // namespace murmly::test
