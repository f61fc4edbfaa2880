#include "Platform/Input/DataControlDevice.hpp"

#include "Platform/Input/InputError.hpp"

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace input {
namespace {

[[noreturn]] void clipboardUnavailable(const std::string& why) {
    throw InputError(InputError::Case::clipboardUnavailable, why);
}

// An offer's types, as the compositor announces them: the offer's user data.
using OfferedTypes = std::vector<std::string>;

const OfferedTypes noTypes;

}  // namespace

DataControlDevice::DataControlDevice(std::function<void()> finished) : finished_(std::move(finished)) {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) clipboardUnavailable("no Wayland display");
    display_ = wl_display_connect(nullptr);
    if (!display_) clipboardUnavailable(std::string("cannot connect to the Wayland display ") + name);
    try {
        static constexpr wl_registry_listener registryListener = {onGlobal, onGlobalRemove};
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &registryListener, this);
        if (wl_display_roundtrip(display_) < 0) clipboardUnavailable("the Wayland display does not answer");
        if (!manager_) clipboardUnavailable("the compositor offers no clipboard manager protocol");
        if (!seat_) clipboardUnavailable("the compositor has no seat");
        static constexpr zwlr_data_control_device_v1_listener deviceListener = {onDataOffer, onSelection, onFinished};
        device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
        zwlr_data_control_device_v1_add_listener(device_, &deviceListener, this);
        if (wl_display_roundtrip(display_) < 0) clipboardUnavailable("the Wayland display does not answer");
    } catch (...) {
        release();
        throw;
    }
}

DataControlDevice::~DataControlDevice() { release(); }

void DataControlDevice::release() {
    if (selection_) destroyOffer(selection_);
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
}

void DataControlDevice::roundtrip() {
    if (wl_display_roundtrip(display_) < 0) clipboardUnavailable("the connection to the compositor ended");
}

const std::vector<std::string>& DataControlDevice::selectionTypes() const {
    if (!selection_) return noTypes;
    return *static_cast<const OfferedTypes*>(zwlr_data_control_offer_v1_get_user_data(selection_));
}

int DataControlDevice::receive(const std::string& type) {
    if (!selection_) return -1;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    zwlr_data_control_offer_v1_receive(selection_, type.c_str(), ends[1]);
    wl_display_flush(display_);
    ::close(ends[1]);
    return ends[0];
}

bool DataControlDevice::readUntil(int fd, Clock::time_point deadline, const std::function<bool(std::string_view)>& take) {
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!take(std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
    }
}

void DataControlDevice::onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* self = static_cast<DataControlDevice*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_) {
        self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && !self->manager_) {
        self->manager_ = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    }
}

void DataControlDevice::onGlobalRemove(void*, wl_registry*, uint32_t) {}

void DataControlDevice::onOfferType(void* data, zwlr_data_control_offer_v1*, const char* type) {
    static_cast<OfferedTypes*>(data)->emplace_back(type);
}

// Each offer is followed by the selection it belongs to; the last one is kept for reading.
void DataControlDevice::onDataOffer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    static constexpr zwlr_data_control_offer_v1_listener offerListener = {onOfferType};
    zwlr_data_control_offer_v1_add_listener(offer, &offerListener, new OfferedTypes);
}

void DataControlDevice::onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<DataControlDevice*>(data);
    if (self->selection_ && self->selection_ != offer) destroyOffer(self->selection_);
    self->selection_ = offer;
}

void DataControlDevice::onFinished(void* data, zwlr_data_control_device_v1*) {
    auto* self = static_cast<DataControlDevice*>(data);
    if (self->finished_) self->finished_();
}

void DataControlDevice::destroyOffer(zwlr_data_control_offer_v1* offer) {
    delete static_cast<OfferedTypes*>(zwlr_data_control_offer_v1_get_user_data(offer));
    zwlr_data_control_offer_v1_destroy(offer);
}

}  // namespace input
