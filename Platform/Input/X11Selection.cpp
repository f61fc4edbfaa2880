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
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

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
    // waiting: a name of the text, asked for once the first one came.
    enum class State { waiting, asked, incremental, whole, refused, tooLarge };
    std::string type;
    Atom target = None;
    // A window of its own for each: XWayland's bridge in wlroots tells incremental transfers
    // apart by the window they go to alone, and would stall all but one to a shared one.
    Window window = None;
    State state = State::asked;
    std::string bytes;
    // Where its bytes so far are those of the text first asked for: how many, none kept apart.
    bool followsText = false;
    std::size_t matched = 0;
    bool open() const { return state == State::waiting || state == State::asked || state == State::incremental; }
};

// Waits for the next event of the display until `until`: false when none came, and once `until`
// has passed even where events are pending (a stream of incremental pieces keeps some pending
// all the time, and would otherwise hold a read past its limit).
bool nextEvent(Display* display, XEvent& event, Clock::time_point until) {
    if (Clock::now() >= until) return false;
    while (XPending(display) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd watched{ConnectionNumber(display), POLLIN, 0};
        ::poll(&watched, 1, static_cast<int>(std::min<long long>(left, 50)) + 1);
    }
    XNextEvent(display, &event);
    return true;
}

// The content types of an owner's list of targets, each once, at most maxContentTypes of
// them besides the text's names (whose atoms are `text`, in textTypes' order), which are found
// wherever they are listed. Those listed past the bound, or past the deadline, are counted in
// `past`. Names are asked of the server only for the types kept.
std::vector<Transfer> contentTypes(Display* display, const std::string& list, const std::vector<Atom>& text,
                                   Clock::time_point deadline, std::size_t& past) {
    std::vector<Transfer> transfers;
    const auto add = [&](std::string type, Atom target) {
        Transfer transfer;
        transfer.type = std::move(type);
        transfer.target = target;
        transfers.push_back(std::move(transfer));
    };
    std::unordered_set<Atom> seen;
    const std::size_t listed = list.size() / 4;
    for (std::size_t k = 0; k < listed; ++k) {
        if (k % 4096 == 0 && Clock::now() >= deadline) {
            past += listed - k;
            break;
        }
        std::uint32_t value = 0;
        std::copy_n(list.data() + 4 * k, 4, reinterpret_cast<char*>(&value));
        const Atom target = value;
        if (target == None || seen.contains(target)) continue;
        const auto named = std::find(text.begin(), text.end(), target);
        if (named == text.end() && seen.size() >= maxContentTypes + text.size()) {
            ++past;
            continue;
        }
        seen.insert(target);
        if (named != text.end()) {
            add(std::string(textTypes()[static_cast<std::size_t>(named - text.begin())]), target);
            continue;
        }
        char* name = XGetAtomName(display, target);
        if (!name) continue;
        std::string type(name);
        XFree(name);
        if (isContentType(type)) add(std::move(type), target);
    }
    return transfers;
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
    std::vector<Atom> text(textTypes().size());
    {
        std::vector<std::string> names(textTypes().begin(), textTypes().end());
        std::vector<char*> pointers;
        for (std::string& name : names) pointers.push_back(name.data());
        XInternAtoms(display, pointers.data(), static_cast<int>(pointers.size()), False, text.data());
    }
    std::size_t past = 0;
    std::vector<Transfer> transfers = contentTypes(display, targets->bytes, text, deadline, past);
    if (past > 0) read.unfinished.push_back(std::to_string(past) + " types past the first " + std::to_string(maxContentTypes));

    // The text under the surest of its names first; its other names once it came.
    Transfer* firstText = nullptr;
    for (const Atom atom : text) {
        const auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) { return t.target == atom; });
        if (it == transfers.end()) continue;
        if (!firstText) {
            firstText = &*it;
        } else {
            it->state = Transfer::State::waiting;
        }
    }
    // Every type at once: one that is slow or never comes holds up none of the others.
    const Atom property = XInternAtom(display, "MURMLY_KEPT", False);
    const auto ask = [&](Transfer& transfer) {
        transfer.window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display, transfer.window, PropertyChangeMask);
        XConvertSelection(display, selection, transfer.target, property, transfer.window, CurrentTime);
    };
    for (Transfer& transfer : transfers) {
        if (transfer.state == Transfer::State::asked) ask(transfer);
    }
    XFlush(display);

    std::size_t total = 0;
    const auto dropTooLarge = [&](Transfer& transfer) {
        total -= transfer.bytes.size();
        transfer.bytes = {};
        transfer.state = Transfer::State::tooLarge;
    };
    const auto add = [&](Transfer& transfer, const std::string& bytes) {
        if (transfer.followsText) {
            const std::string& same = firstText->bytes;
            if (bytes.size() <= same.size() - transfer.matched && same.compare(transfer.matched, bytes.size(), bytes) == 0) {
                transfer.matched += bytes.size();
                return;
            }
            // Bytes of its own from here on.
            transfer.followsText = false;
            transfer.bytes = same.substr(0, transfer.matched);
            total += transfer.bytes.size();
        }
        transfer.bytes += bytes;
        total += bytes.size();
        if (total > maxSize) dropTooLarge(transfer);
    };
    // What room a type's next bytes have: one that may still be the text's has all of it.
    const auto room = [&](const Transfer& transfer) { return transfer.followsText ? maxSize : maxSize - std::min(total, maxSize); };
    bool otherNamesAsked = false;
    const auto askOtherNamesOfTheText = [&] {
        otherNamesAsked = true;
        const bool follows = firstText->state == Transfer::State::whole && !firstText->bytes.empty();
        for (Transfer& transfer : transfers) {
            if (transfer.state != Transfer::State::waiting) continue;
            transfer.state = Transfer::State::asked;
            transfer.followsText = follows;
            ask(transfer);
        }
        XFlush(display);
    };
    std::optional<Clock::time_point> othersWhole;
    for (;;) {
        if (firstText && !firstText->open() && !otherNamesAsked) askOtherNamesOfTheText();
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
            const Taken taken = take(display, it->window, property, room(*it));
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
            const Taken piece = take(display, it->window, property, room(*it));
            if (piece.bytes.empty()) {
                it->state = Transfer::State::whole;  // an empty piece ends the transfer
                continue;
            }
            add(*it, piece.bytes);
        }
    }
    // A name of the text that came whole with only a part of its bytes keeps that part as its own.
    for (Transfer& transfer : transfers) {
        if (transfer.state != Transfer::State::whole || !transfer.followsText || transfer.matched == firstText->bytes.size()) continue;
        transfer.followsText = false;
        transfer.bytes = firstText->bytes.substr(0, transfer.matched);
    }
    // Each type whole, in the owner's order: its bytes kept, or named as those of a type kept before.
    std::string textKeptAs;
    std::vector<std::string> namesOfTheText;
    for (Transfer& transfer : transfers) {
        if (transfer.window != None) XDestroyWindow(display, transfer.window);
        if (transfer.open()) read.unfinished.push_back(transfer.type);
        if (transfer.state == Transfer::State::tooLarge) read.tooLarge.push_back(transfer.type);
        if (transfer.state != Transfer::State::whole) continue;
        if (transfer.followsText) {
            namesOfTheText.push_back(transfer.type);
            continue;
        }
        if (transfer.bytes.empty()) continue;
        const auto same = std::find_if(read.contents.begin(), read.contents.end(),
                                       [&](const auto& kept) { return kept.second == transfer.bytes; });
        const std::string keptAs = same != read.contents.end() ? same->first : transfer.type;
        if (&transfer == firstText) textKeptAs = keptAs;
        if (same != read.contents.end()) {
            read.aliases.emplace_back(transfer.type, keptAs);
        } else {
            read.contents.emplace_back(transfer.type, std::move(transfer.bytes));
        }
    }
    for (std::string& name : namesOfTheText) read.aliases.emplace_back(std::move(name), textKeptAs);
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
