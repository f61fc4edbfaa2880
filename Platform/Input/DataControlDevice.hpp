#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwlr_data_control_manager_v1;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_offer_v1;

namespace input {

// A connection to the session's compositor ($WAYLAND_DISPLAY) through its clipboard-manager
// protocol (zwlr_data_control_manager_v1): the seat's data-control device, and what the compositor
// last said the clipboard holds (its offer and the types it comes in), as the events dispatched so
// far tell. One thread at a time uses it: the one that dispatches its events.
class DataControlDevice {
public:
    using Clock = std::chrono::steady_clock;

    // Connects, binds the protocol and the seat, and makes the device. Throws
    // InputError(clipboardUnavailable) when there is no Wayland display or it does not offer the
    // protocol and a seat. `finished` is called, on the dispatching thread, when the compositor
    // ends the device.
    explicit DataControlDevice(std::function<void()> finished = {});
    ~DataControlDevice();
    DataControlDevice(const DataControlDevice&) = delete;
    DataControlDevice& operator=(const DataControlDevice&) = delete;

    wl_display* display() const { return display_; }
    zwlr_data_control_manager_v1* manager() const { return manager_; }
    zwlr_data_control_device_v1* device() const { return device_; }

    // Dispatches whatever the compositor has said until now. Throws InputError(clipboardUnavailable)
    // when the connection failed.
    void roundtrip();

    // Whether the clipboard holds anything.
    bool hasSelection() const { return selection_ != nullptr; }
    // The types the clipboard's owner offers it in (none when it is empty).
    const std::vector<std::string>& selectionTypes() const;

    // Asks the clipboard's owner for its bytes as `type`: the read end of the pipe it writes them
    // into, which the caller reads (readUntil) and closes. -1 when the clipboard is empty or no
    // pipe could be made (errno tells).
    int receive(const std::string& type);

    // Reads `fd` to its end, handing each piece to `take` as it comes. Whether the end came
    // before `deadline` and `take` wanted every piece (it returns false to stop reading).
    static bool readUntil(int fd, Clock::time_point deadline, const std::function<bool(std::string_view)>& take);

private:
    static void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
    static void onGlobalRemove(void* data, wl_registry* registry, uint32_t name);
    static void onOfferType(void* data, zwlr_data_control_offer_v1* offer, const char* type);
    static void onDataOffer(void* data, zwlr_data_control_device_v1* device, zwlr_data_control_offer_v1* offer);
    static void onSelection(void* data, zwlr_data_control_device_v1* device, zwlr_data_control_offer_v1* offer);
    static void onFinished(void* data, zwlr_data_control_device_v1* device);
    static void destroyOffer(zwlr_data_control_offer_v1* offer);
    void release();

    std::function<void()> finished_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_data_control_manager_v1* manager_ = nullptr;
    zwlr_data_control_device_v1* device_ = nullptr;
    zwlr_data_control_offer_v1* selection_ = nullptr;
};

}  // namespace input
