#include "Platform/Input/WaylandSelection.hpp"

#include "Platform/Input/DataControlDevice.hpp"
#include "Platform/Input/InputError.hpp"
#include "Platform/Input/SelectionTargets.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <poll.h>
#include <unistd.h>

namespace input {
namespace {

using Clock = DataControlDevice::Clock;

// One type asked for: the pipe its owner writes into, until it is closed.
struct Transfer {
    enum class End { open, whole, unfinished, stalled, tooLarge };

    std::string type;
    int fd = -1;
    std::string bytes;
    Clock::time_point lastBytes;  // when it was asked for, then when its last bytes came
    End end = End::open;

    void close(End how) {
        ::close(fd);
        fd = -1;
        end = how;
    }
};

// "a, b: why", or nothing without types.
std::string listed(const std::vector<std::string>& types, const std::string& why) {
    std::string line;
    for (const std::string& type : types) line += (line.empty() ? "" : ", ") + type;
    return line.empty() ? line : line + ": " + why;
}

}  // namespace

WaylandSelection WaylandSelection::read(std::chrono::milliseconds limit, std::size_t maxSize, std::chrono::milliseconds stall) {
    const auto deadline = Clock::now() + limit;
    std::optional<DataControlDevice> wayland;
    try {
        wayland.emplace();
        // The device announces the selection at once; a second round trip has the offer's types.
        wayland->roundtrip();
    } catch (const InputError& error) {
        throw InputError(InputError::Case::clipboardUnreadable, error.detail());
    }

    // Every type is asked for at once, so that one its owner is slow with, or never finishes,
    // holds up none of the others, and the whole read takes at most `limit`.
    std::vector<Transfer> transfers;
    struct ClosesTheRest {
        std::vector<Transfer>& transfers;
        ~ClosesTheRest() {
            for (Transfer& transfer : transfers) {
                if (transfer.fd >= 0) transfer.close(Transfer::End::unfinished);
            }
        }
    } closesTheRest{transfers};
    std::size_t others = 0;
    for (const std::string& type : wayland->selectionTypes()) {
        if (!isContentType(type)) continue;
        if (!isTextType(type) && ++others > maxContentTypes) continue;
        const int fd = wayland->receive(type);
        if (fd < 0) throw InputError(InputError::Case::clipboardUnreadable, std::string("no pipe: ") + std::strerror(errno));
        transfers.push_back({type, fd, {}, Clock::now(), Transfer::End::open});
    }

    std::size_t held = 0;
    // When a type last came whole: from then on, a type that gives nothing for `stall` is left out.
    std::optional<Clock::time_point> othersCame;
    std::vector<pollfd> waiting;
    std::vector<Transfer*> waitingFor;
    char buffer[65536];
    for (;;) {
        const auto now = Clock::now();
        auto wakeAt = deadline;
        waiting.clear();
        waitingFor.clear();
        for (Transfer& transfer : transfers) {
            if (transfer.fd < 0) continue;
            if (othersCame) {
                const auto stalledAt = std::max(transfer.lastBytes, *othersCame) + stall;
                if (now >= stalledAt) {
                    transfer.close(Transfer::End::stalled);
                    continue;
                }
                wakeAt = std::min(wakeAt, stalledAt);
            }
            waiting.push_back({transfer.fd, POLLIN, 0});
            waitingFor.push_back(&transfer);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
        if (waiting.empty() || now >= deadline) break;
        const int polled = ::poll(waiting.data(), waiting.size(), static_cast<int>(std::max<decltype(left)>(left, 0)));
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) break;
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (waiting[k].revents == 0) continue;
            Transfer& transfer = *waitingFor[k];
            const ssize_t n = ::read(transfer.fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n == 0) {
                transfer.close(Transfer::End::whole);
                othersCame = Clock::now();
            } else if (n < 0) {
                transfer.close(Transfer::End::unfinished);
            } else if (held + static_cast<std::size_t>(n) > maxSize) {
                // Dropped as it comes: its bytes make room for the other types.
                held -= transfer.bytes.size();
                std::string().swap(transfer.bytes);
                transfer.close(Transfer::End::tooLarge);
            } else {
                transfer.bytes.append(buffer, static_cast<std::size_t>(n));
                transfer.lastBytes = Clock::now();
                held += static_cast<std::size_t>(n);
            }
        }
    }

    WaylandSelection selection;
    if (others > maxContentTypes) {
        selection.unfinished.push_back(std::to_string(others - maxContentTypes) + " types past the first " +
                                       std::to_string(maxContentTypes));
    }
    for (Transfer& transfer : transfers) {
        if (transfer.fd >= 0) transfer.close(Transfer::End::unfinished);
        switch (transfer.end) {
        case Transfer::End::whole: selection.contents.emplace_back(transfer.type, std::move(transfer.bytes)); break;
        case Transfer::End::stalled: selection.stalled.push_back(transfer.type); break;
        case Transfer::End::tooLarge: selection.tooLarge.push_back(transfer.type); break;
        case Transfer::End::open:
        case Transfer::End::unfinished: selection.unfinished.push_back(transfer.type); break;
        }
    }
    return selection;
}

std::string WaylandSelection::leftOut() const {
    std::string line;
    for (const std::string& part : {listed(unfinished, "not handed over in time"),
                                    listed(stalled, "nothing handed over while the others came"),
                                    listed(tooLarge, "too large to keep")}) {
        if (!part.empty()) line += (line.empty() ? "" : "; ") + part;
    }
    return line;
}

}  // namespace input
