#pragma once
// Another program that reads the Wayland clipboard, as clipboard managers and wl-paste do: it asks
// the compositor for the clipboard through the data-control protocol, and the clipboard's owner
// writes into a pipe whose read end the test then uses as such a program might: reads it to the
// end, slowly, in part, or not at all. Link murmly_data_control_client (DataControlClient.cmake).
#include "Platform/Input/DataControlDevice.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <unistd.h>

namespace murmly::test {

class DataControlClient {
public:
    // The read end of a pipe the clipboard's owner writes `type` into (the caller closes it), or
    // -1 when the clipboard is empty.
    int receive(const char* type = "text/plain;charset=utf-8") {
        device_.roundtrip();  // the latest selection
        return device_.receive(type);
    }

private:
    // Connects to $WAYLAND_DISPLAY; throws input::InputError where the compositor lacks the
    // protocol or a seat.
    input::DataControlDevice device_;
};

// Reads `fd` to its end, for at most `limit`; what came (the caller closes `fd`).
inline std::string readToEnd(int fd, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::string bytes;
    input::DataControlDevice::readUntil(fd, input::DataControlDevice::Clock::now() + limit, [&](std::string_view piece) {
        bytes.append(piece);
        return true;
    });
    return bytes;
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
