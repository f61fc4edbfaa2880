#include "Platform/Input/X11Selection.hpp"

#include "Platform/Input/InputError.hpp"
#include "Platform/Input/SelectionTargets.hpp"
#include "Platform/Input/WaylandSelection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <poll.h>

namespace input {
namespace {

using Clock = std::chrono::steady_clock;

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// A property's value as the bytes the owner sent: Xlib hands items of format 32 as longs and of
// format 16 as shorts, whatever their size on the wire.
std::string wireBytes(const unsigned char* data, unsigned long items, int format) {
    std::string bytes;
    if (format == 32) {
        const auto* values = reinterpret_cast<const long*>(data);
        for (unsigned long i = 0; i < items; ++i) {
            const auto value = static_cast<std::uint32_t>(values[i]);
            bytes.append(reinterpret_cast<const char*>(&value), 4);
        }
    } else if (format == 16) {
        const auto* values = reinterpret_cast<const short*>(data);
        for (unsigned long i = 0; i < items; ++i) {
            const auto value = static_cast<std::uint16_t>(values[i]);
            bytes.append(reinterpret_cast<const char*>(&value), 2);
        }
    } else {
        bytes.assign(reinterpret_cast<const char*>(data), items);
    }
    return bytes;
}

// Takes a property whole (in pieces where it is large) and deletes it, which also asks an
// incremental transfer's owner for its next piece. The type is INCR for the start of one.
struct Taken {
    bool present = false;
    Atom type = None;
    std::string bytes;
};
Taken take(Display* display, Window window, Atom property, std::size_t maxSize) {
    Taken taken;
    long offset = 0;
    for (;;) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const long length = static_cast<long>(std::min<std::size_t>(maxSize / 4 + 1, 1 << 20));
        if (XGetWindowProperty(display, window, property, offset, length, False, AnyPropertyType, &type, &format, &items, &after,
                               &data) != Success) {
            break;
        }
        std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
        if (type == None) break;
        taken.present = true;
        taken.type = type;
        const std::string piece = data ? wireBytes(data, items, format) : std::string();
        taken.bytes += piece;
        offset += static_cast<long>(piece.size() / 4);
        if (after == 0 || taken.bytes.size() > maxSize || piece.empty()) break;
    }
    XDeleteProperty(display, window, property);
    XFlush(display);
    return taken;
}

// One type asked for, and how far its transfer got.
struct Transfer {
    enum class State { asked, incremental, whole, refused, tooLarge };
    std::string type;
    Atom target = None;
    // A window of its own for each: XWayland's bridge in wlroots tells incremental transfers
    // apart by the window they go to alone, and would stall all but one to a shared one.
    Window window = None;
    State state = State::asked;
    std::string bytes;
    bool open() const { return state == State::asked || state == State::incremental; }
};

// Waits for the next event of the display until `until`: false when none came.
bool nextEvent(Display* display, XEvent& event, Clock::time_point until) {
    while (XPending(display) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd watched{ConnectionNumber(display), POLLIN, 0};
        ::poll(&watched, 1, static_cast<int>(std::min<long long>(left, 50)) + 1);
    }
    XNextEvent(display, &event);
    return true;
}

}  // namespace

X11Selection X11Selection::read(Which which, std::chrono::milliseconds limit, std::chrono::milliseconds grace,
                                std::size_t maxSize) {
    const auto deadline = Clock::now() + limit;
    std::unique_ptr<Display, DisplayCloser> owned(XOpenDisplay(nullptr));
    Display* display = owned.get();
    if (!display) throw InputError(InputError::Case::displayUnavailable, "no X display to read the clipboard from");
    X11Selection read;
    const Atom selection = which == Which::clipboard ? XInternAtom(display, "CLIPBOARD", False) : XA_PRIMARY;
    if (XGetSelectionOwner(display, selection) == None) return read;
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    const Atom incr = XInternAtom(display, "INCR", False);

    // The types first.
    const Atom targetsProperty = XInternAtom(display, "MURMLY_KEPT_TARGETS", False);
    XConvertSelection(display, selection, XInternAtom(display, "TARGETS", False), targetsProperty, window, CurrentTime);
    XFlush(display);
    std::optional<Taken> targets;
    for (XEvent event; !targets && nextEvent(display, event, deadline);) {
        if (event.type != SelectionNotify || event.xselection.requestor != window) continue;
        targets = event.xselection.property == None ? Taken{} : take(display, window, targetsProperty, maxSize);
    }
    if (!targets) {
        read.unfinished.push_back("TARGETS");
        return read;
    }
    std::vector<Transfer> transfers;
    const std::string& list = targets->bytes;
    for (std::size_t at = 0; at + 4 <= list.size(); at += 4) {
        std::uint32_t target = 0;
        std::copy_n(list.data() + at, 4, reinterpret_cast<char*>(&target));
        char* name = target == None ? nullptr : XGetAtomName(display, target);
        if (!name) continue;
        std::string type(name);
        XFree(name);
        if (!isContentType(type)) continue;
        const bool listed = std::any_of(transfers.begin(), transfers.end(), [&](const Transfer& t) { return t.type == type; });
        if (listed) continue;
        Transfer transfer;
        transfer.type = std::move(type);
        transfer.target = target;
        transfer.window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display, transfer.window, PropertyChangeMask);
        transfers.push_back(std::move(transfer));
    }
    // Every type at once: one that is slow or never comes holds up none of the others.
    const Atom property = XInternAtom(display, "MURMLY_KEPT", False);
    for (const Transfer& transfer : transfers) {
        XConvertSelection(display, selection, transfer.target, property, transfer.window, CurrentTime);
    }
    XFlush(display);

    std::size_t total = 0;
    const auto dropTooLarge = [&](Transfer& transfer) {
        total -= transfer.bytes.size();
        transfer.bytes = {};
        transfer.state = Transfer::State::tooLarge;
    };
    const auto add = [&](Transfer& transfer, const std::string& bytes) {
        transfer.bytes += bytes;
        total += bytes.size();
        if (total > maxSize) dropTooLarge(transfer);
    };
    std::optional<Clock::time_point> othersWhole;
    for (;;) {
        const auto open = std::count_if(transfers.begin(), transfers.end(), [](const Transfer& t) { return t.open(); });
        if (open == 0) break;
        if (open == 1 && !othersWhole && transfers.size() > 1) othersWhole = Clock::now();
        const auto until = othersWhole ? std::min(deadline, *othersWhole + grace) : deadline;
        XEvent event;
        if (!nextEvent(display, event, until)) break;
        if (event.type == SelectionNotify) {
            const auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
                return t.state == Transfer::State::asked && t.window == event.xselection.requestor;
            });
            if (it == transfers.end()) continue;
            if (event.xselection.property == None) {
                it->state = Transfer::State::refused;
                continue;
            }
            const Taken taken = take(display, it->window, property, maxSize - std::min(total, maxSize));
            if (taken.type == incr) {
                it->state = Transfer::State::incremental;  // the pieces follow as the property is deleted
                continue;
            }
            it->state = Transfer::State::whole;
            add(*it, taken.bytes);
        } else if (event.type == PropertyNotify && event.xproperty.atom == property && event.xproperty.state == PropertyNewValue) {
            const auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
                return t.state == Transfer::State::incremental && t.window == event.xproperty.window;
            });
            if (it == transfers.end()) continue;
            const Taken piece = take(display, it->window, property, maxSize - std::min(total, maxSize));
            if (piece.bytes.empty()) {
                it->state = Transfer::State::whole;  // an empty piece ends the transfer
                continue;
            }
            add(*it, piece.bytes);
        }
    }
    for (Transfer& transfer : transfers) {
        XDestroyWindow(display, transfer.window);
        if (transfer.open()) read.unfinished.push_back(transfer.type);
        if (transfer.state == Transfer::State::tooLarge) read.tooLarge.push_back(transfer.type);
        if (transfer.state == Transfer::State::whole && !transfer.bytes.empty()) {
            read.contents.emplace_back(transfer.type, std::move(transfer.bytes));
        }
    }
    XDestroyWindow(display, window);
    return read;
}

std::string X11Selection::leftOut() const {
    // Said as the Wayland clipboard's copy says it.
    WaylandSelection same;
    same.unfinished = unfinished;
    same.tooLarge = tooLarge;
    return same.leftOut();
}

}  // namespace input
