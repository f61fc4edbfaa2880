#include "Platform/Input/WaylandClipboard.hpp"

#include "Platform/Input/InputError.hpp"

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace input {
namespace {

[[noreturn]] void unavailable(const std::string& why) {
    throw InputError(InputError::Case::clipboardUnavailable, why);
}

// The globals the clipboard needs, found in the registry.
struct Globals {
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* globals = static_cast<Globals*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !globals->seat) {
        globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && !globals->manager) {
        globals->manager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    }
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registryListener = {onGlobal, onGlobalRemove};

// Writes all of `bytes` to a reader that may be slow, but not to one that never reads: a paste
// that stalls must not stop the clipboard from being served to others.
void writeTo(int fd, const std::string& bytes) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, 2000) <= 0) break;
        } else {
            break;
        }
    }
}

}  // namespace

struct WaylandClipboard::Connection {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    Globals globals;
    zwlr_data_control_device_v1* device = nullptr;
    int wake = -1;  // an eventfd that interrupts the thread's wait for the compositor

    // Only the thread touches the Wayland objects; calls hand it jobs.
    std::thread thread;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    bool connectionLost = false;
    zwlr_data_control_source_v1* source = nullptr;  // what serves the selection, while it does
    Contents served;
    std::size_t reads = 0;  // of what the last set put there

    static void onSend(void* data, zwlr_data_control_source_v1*, const char* type, int32_t fd) {
        auto* self = static_cast<Connection*>(data);
        std::string bytes;
        {
            std::lock_guard lock(self->mutex);
            ++self->reads;
            for (const auto& [offered, content] : self->served) {
                if (offered == type) {
                    bytes = content;
                    break;
                }
            }
        }
        writeTo(fd, bytes);
        ::close(fd);
    }

    static void onCancelled(void* data, zwlr_data_control_source_v1* cancelled) {
        auto* self = static_cast<Connection*>(data);
        {
            std::lock_guard lock(self->mutex);
            if (self->source == cancelled) self->source = nullptr;
        }
        zwlr_data_control_source_v1_destroy(cancelled);
        self->changed.notify_all();
    }

    static constexpr zwlr_data_control_source_v1_listener sourceListener = {onSend, onCancelled};

    // Offers are of no use here (Murmly reads the clipboard through X11); each is let go.
    static void onDataOffer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
    static void onSelection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        if (offer) zwlr_data_control_offer_v1_destroy(offer);
    }
    static void onFinished(void* data, zwlr_data_control_device_v1*) {
        auto* self = static_cast<Connection*>(data);
        std::lock_guard lock(self->mutex);
        self->connectionLost = true;
        self->changed.notify_all();
    }

    static constexpr zwlr_data_control_device_v1_listener deviceListener = {onDataOffer, onSelection, onFinished};

    void run() {
        const int fd = wl_display_get_fd(display);
        for (;;) {
            std::deque<std::function<void()>> now;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                now.swap(jobs);
            }
            for (auto& job : now) job();
            while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
            wl_display_flush(display);
            pollfd ready[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0 && errno != EINTR) {
                wl_display_cancel_read(display);
                break;
            }
            if (ready[0].revents & POLLIN) {
                if (wl_display_read_events(display) != 0) break;
            } else {
                wl_display_cancel_read(display);
            }
            if (ready[1].revents & POLLIN) {
                uint64_t count;
                [[maybe_unused]] const auto n = ::read(wake, &count, sizeof count);
            }
            if (wl_display_dispatch_pending(display) < 0) break;
            if (ready[0].revents & (POLLERR | POLLHUP)) break;
        }
        std::deque<std::function<void()>> left;
        {
            std::lock_guard lock(mutex);
            connectionLost = true;
            source = nullptr;
            left.swap(jobs);
        }
        changed.notify_all();
        // Jobs that cannot run any more: their callers are told.
        for (auto& job : left) job();
    }

    // Runs `job` on the thread and waits for it.
    void onThread(std::function<void()> job) {
        bool done = false;
        std::exception_ptr failure;
        {
            std::lock_guard lock(mutex);
            if (connectionLost) unavailable("the connection to the compositor ended");
            jobs.push_back([&, job = std::move(job)] {
                try {
                    if (connectionLost) unavailable("the connection to the compositor ended");
                    job();
                } catch (...) {
                    failure = std::current_exception();
                }
                {
                    std::lock_guard inner(mutex);
                    done = true;
                }
                changed.notify_all();
            });
        }
        const uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done; });
        if (failure) std::rethrow_exception(failure);
    }
};

WaylandClipboard::Contents WaylandClipboard::text(const std::string& utf8) {
    Contents contents;
    for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"}) {
        contents.emplace_back(type, utf8);
    }
    return contents;
}

bool WaylandClipboard::isOffered() {
    try {
        WaylandClipboard probe;
        return true;
    } catch (const InputError&) {
        return false;
    }
}

WaylandClipboard::WaylandClipboard() : connection_(std::make_unique<Connection>()) {
    Connection& c = *connection_;
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) unavailable("no Wayland display");
    c.display = wl_display_connect(nullptr);
    if (!c.display) unavailable(std::string("cannot connect to the Wayland display ") + name);
    const auto fail = [&](const std::string& why) {
        if (c.device) zwlr_data_control_device_v1_destroy(c.device);
        if (c.globals.manager) zwlr_data_control_manager_v1_destroy(c.globals.manager);
        if (c.globals.seat) wl_seat_destroy(c.globals.seat);
        if (c.registry) wl_registry_destroy(c.registry);
        wl_display_disconnect(c.display);
        unavailable(why);
    };
    c.registry = wl_display_get_registry(c.display);
    wl_registry_add_listener(c.registry, &registryListener, &c.globals);
    if (wl_display_roundtrip(c.display) < 0) fail("the Wayland display does not answer");
    if (!c.globals.manager) fail("the compositor offers no clipboard manager protocol");
    if (!c.globals.seat) fail("the compositor has no seat");
    c.device = zwlr_data_control_manager_v1_get_data_device(c.globals.manager, c.globals.seat);
    zwlr_data_control_device_v1_add_listener(c.device, &Connection::deviceListener, &c);
    if (wl_display_roundtrip(c.display) < 0) fail("the Wayland display does not answer");
    c.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c.wake < 0) fail("no eventfd");
    c.thread = std::thread([&c] { c.run(); });
}

WaylandClipboard::~WaylandClipboard() {
    Connection& c = *connection_;
    {
        std::lock_guard lock(c.mutex);
        c.stopping = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(c.wake, &one, sizeof one);
    c.thread.join();
    {
        std::lock_guard lock(c.mutex);
        if (c.source) zwlr_data_control_source_v1_destroy(c.source);
        c.source = nullptr;
    }
    zwlr_data_control_device_v1_destroy(c.device);
    zwlr_data_control_manager_v1_destroy(c.globals.manager);
    wl_seat_destroy(c.globals.seat);
    wl_registry_destroy(c.registry);
    wl_display_disconnect(c.display);
    ::close(c.wake);
}

void WaylandClipboard::set(Contents contents) {
    Connection& c = *connection_;
    c.onThread([&] {
        zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(c.globals.manager);
        zwlr_data_control_source_v1_add_listener(source, &Connection::sourceListener, &c);
        for (const auto& [type, bytes] : contents) zwlr_data_control_source_v1_offer(source, type.c_str());
        {
            std::lock_guard lock(c.mutex);
            c.served = contents;
            c.reads = 0;
            c.source = source;
        }
        zwlr_data_control_device_v1_set_selection(c.device, source);
        // The compositor has taken the selection when it answers the round trip without having
        // cancelled the source (a compositor that refuses cancels it at once).
        if (wl_display_roundtrip(c.display) < 0) unavailable("the connection to the compositor ended");
        std::lock_guard lock(c.mutex);
        if (c.source != source) unavailable("the compositor did not take the contents");
    });
}

bool WaylandClipboard::holdsSelection() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->source != nullptr;
}

std::size_t WaylandClipboard::reads() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->reads;
}

WaylandClipboard::Contents WaylandClipboard::contents() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->served;
}

void WaylandClipboard::waitUntilReplaced() const {
    std::unique_lock lock(connection_->mutex);
    connection_->changed.wait(lock, [&] { return connection_->source == nullptr || connection_->connectionLost; });
}

}  // namespace input
