#include "Platform/Input/WaylandSelection.hpp"

#include "Platform/Input/DataControlDevice.hpp"
#include "Platform/Input/InputError.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace input {

WaylandClipboard::Contents WaylandSelection::read(std::chrono::milliseconds limit) {
    const auto deadline = DataControlDevice::Clock::now() + limit;
    DataControlDevice wayland;
    // The device announces the selection at once; a second round trip has the offer's types.
    wayland.roundtrip();
    WaylandClipboard::Contents contents;
    for (const std::string& type : wayland.selectionTypes()) {
        const int fd = wayland.receive(type);
        if (fd < 0) throw InputError(InputError::Case::clipboardUnavailable, std::string("no pipe: ") + std::strerror(errno));
        std::string bytes;
        const bool whole = DataControlDevice::readUntil(fd, deadline, [&](std::string_view piece) {
            bytes.append(piece);
            return true;
        });
        ::close(fd);
        if (!whole) {
            throw InputError(InputError::Case::clipboardUnavailable,
                             "the program that owns the clipboard did not hand over its " + type + " in time");
        }
        contents.emplace_back(type, std::move(bytes));
    }
    return contents;
}

}  // namespace input
