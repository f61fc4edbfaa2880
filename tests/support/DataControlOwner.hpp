#pragma once
// Another program that owns the Wayland clipboard through the data-control protocol and serves
// the requests for it from a thread of its own until it goes. Link murmly_data_control_client
// (DataControlClient.cmake).
#include "Platform/Input/DataControlDevice.hpp"

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace murmly::test {

class DataControlOwner {
public:
    // Called on the serving thread for each request: writes what it hands over of `type` into
    // `fd`, and says whether it is done with it. The owner closes `fd` then; one it is not done
    // with stays open and empty for as long as the owner lives (a type that never comes).
    using Answer = std::function<bool(const std::string& type, int fd)>;

    // Owns the clipboard with `types` on offer; throws input::InputError where the compositor
    // lacks the protocol or a seat.
    DataControlOwner(const std::vector<std::string>& types, Answer answer) : answer_(std::move(answer)) {
        if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        static constexpr zwlr_data_control_source_v1_listener listener = {onSend, onCancelled};
        source_ = zwlr_data_control_manager_v1_create_data_source(device_.manager());
        zwlr_data_control_source_v1_add_listener(source_, &listener, this);
        for (const std::string& type : types) zwlr_data_control_source_v1_offer(source_, type.c_str());
        zwlr_data_control_device_v1_set_selection(device_.device(), source_);
        device_.roundtrip();
        serving_ = std::thread([this] { serve(); });
    }
    ~DataControlOwner() {
        [[maybe_unused]] const ssize_t written = ::write(stop_[1], "x", 1);
        serving_.join();
        for (const int fd : unanswered_) ::close(fd);
        zwlr_data_control_source_v1_destroy(source_);
        wl_display_flush(device_.display());
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    DataControlOwner(const DataControlOwner&) = delete;
    DataControlOwner& operator=(const DataControlOwner&) = delete;

private:
    // Dispatches the compositor's events until the stop pipe is written; the poll waits on both,
    // so stopping never waits for an event that may not come.
    void serve() {
        wl_display* display = device_.display();
        for (;;) {
            while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
            wl_display_flush(display);
            pollfd ready[2] = {{wl_display_get_fd(display), POLLIN, 0}, {stop_[0], POLLIN, 0}};
            ::poll(ready, 2, -1);
            if (ready[1].revents != 0) {
                wl_display_cancel_read(display);
                return;
            }
            if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) return;
        }
    }
    static void onSend(void* data, zwlr_data_control_source_v1*, const char* type, int32_t fd) {
        auto* self = static_cast<DataControlOwner*>(data);
        if (self->answer_(type, fd)) {
            ::close(fd);
        } else {
            self->unanswered_.push_back(fd);
        }
    }
    static void onCancelled(void*, zwlr_data_control_source_v1*) {}

    const Answer answer_;
    input::DataControlDevice device_;
    zwlr_data_control_source_v1* source_ = nullptr;
    std::vector<int> unanswered_;  // touched by the serving thread only, until it ends
    int stop_[2] = {-1, -1};
    std::thread serving_;
};

}  // namespace murmly::test
