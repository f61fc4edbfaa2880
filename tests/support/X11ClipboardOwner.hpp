#pragma once

// Another X11 program that owns the CLIPBOARD and serves it from a thread of its own: a text, and
// where asked, a large type handed over in pieces (INCR, as toolkits do past a size), a type it
// lists but never answers (a program that hangs on it, a bridge that never answers), types of its
// own each with its bytes (as a toolkit serves one copy in several types), and a long list of
// types it refuses (a broken or hostile owner).

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace murmly::testing {

class X11ClipboardOwner {
public:
    struct Offer {
        std::string text{};          // as UTF8_STRING
        std::string largeType{};     // none where empty; otherwise `large`, always in INCR pieces
        std::string large{};
        std::string stallingType{};  // none where empty; listed, and its request never answered
        std::vector<std::pair<std::string, std::string>> types{};  // listed after those above, each in one piece
        std::size_t refusedTypes = 0;  // that many more distinct types listed first, each refused
    };

    // How a clipboard manager that keeps the clipboard serves a text it read again: as it came
    // (UTF8_STRING), under text/plain alone, or with a line end added.
    enum class ServedAgain { asItCame, plainTextOnly, withALineEnd };
    static Offer servedAgain(const std::string& text, ServedAgain how) {
        switch (how) {
        case ServedAgain::asItCame: break;
        case ServedAgain::plainTextOnly: return {.types = {{"text/plain", text}}};
        case ServedAgain::withALineEnd: return {.text = text + "\n"};
        }
        return {.text = text};
    }

    explicit X11ClipboardOwner(Offer offer) : offer_(std::move(offer)), display_(XOpenDisplay(nullptr)) {
        // A reader that gave up has destroyed the window an answer goes to: an error, not the
        // end of the test (Xlib's own handler ends the process; Qt's, where there is one, ignores it).
        static const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        static_cast<void>(previous);
        if (offer_.refusedTypes > 0) {
            std::vector<std::string> names;
            for (std::size_t i = 0; i < offer_.refusedTypes; ++i) names.push_back("application/x-refused-" + std::to_string(i));
            std::vector<char*> pointers;
            for (std::string& name : names) pointers.push_back(name.data());
            refused_.resize(names.size());
            XInternAtoms(display_, pointers.data(), static_cast<int>(pointers.size()), False, refused_.data());
        }
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), window_, CurrentTime);
        XSync(display_, False);
        serving_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~X11ClipboardOwner() {
        serving_ = {};
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    X11ClipboardOwner(const X11ClipboardOwner&) = delete;
    X11ClipboardOwner& operator=(const X11ClipboardOwner&) = delete;

private:
    struct Pieces {
        Window requestor;
        Atom property;
        Atom type;
        std::size_t sent = 0;
    };

    void serve(const std::stop_token& stop) {
        const Atom targets = XInternAtom(display_, "TARGETS", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        const Atom large = offer_.largeType.empty() ? None : XInternAtom(display_, offer_.largeType.c_str(), False);
        const Atom stalls = offer_.stallingType.empty() ? None : XInternAtom(display_, offer_.stallingType.c_str(), False);
        const Atom incr = XInternAtom(display_, "INCR", False);
        std::vector<Atom> offered = refused_;
        offered.push_back(targets);
        if (!offer_.text.empty()) offered.push_back(utf8);
        if (large != None) offered.push_back(large);
        if (stalls != None) offered.push_back(stalls);
        std::map<Atom, const std::string*> own;
        for (const auto& [type, bytes] : offer_.types) {
            const Atom atom = XInternAtom(display_, type.c_str(), False);
            offered.push_back(atom);
            own[atom] = &bytes;
        }
        constexpr std::size_t piece = 64 * 1024;
        std::map<std::pair<Window, Atom>, Pieces> incremental;
        while (!stop.stop_requested()) {
            if (XPending(display_) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
                const auto it = incremental.find({event.xproperty.window, event.xproperty.atom});
                if (it == incremental.end()) continue;
                Pieces& pieces = it->second;
                const std::size_t size = std::min(piece, offer_.large.size() - pieces.sent);
                XChangeProperty(display_, pieces.requestor, pieces.property, pieces.type, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offer_.large.data() + pieces.sent), static_cast<int>(size));
                pieces.sent += size;
                if (size == 0) incremental.erase(it);  // the empty piece ends it
                XFlush(display_);
                continue;
            }
            if (event.type != SelectionRequest) continue;
            const XSelectionRequestEvent& request = event.xselectionrequest;
            if (stalls != None && request.target == stalls) continue;  // never answered
            XSelectionEvent answer{};
            answer.type = SelectionNotify;
            answer.requestor = request.requestor;
            answer.selection = request.selection;
            answer.target = request.target;
            answer.time = request.time;
            answer.property = request.property;
            if (request.target == targets) {
                XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
            } else if (own.contains(request.target)) {
                const std::string& bytes = *own[request.target];
                XChangeProperty(display_, request.requestor, request.property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
            } else if (request.target == utf8 && !offer_.text.empty()) {
                XChangeProperty(display_, request.requestor, request.property, utf8, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offer_.text.data()), static_cast<int>(offer_.text.size()));
            } else if (large != None && request.target == large) {
                XSelectInput(display_, request.requestor, PropertyChangeMask);
                const long size = static_cast<long>(offer_.large.size());
                XChangeProperty(display_, request.requestor, request.property, incr, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&size), 1);
                incremental[{request.requestor, request.property}] = Pieces{request.requestor, request.property, large};
            } else {
                answer.property = None;
            }
            XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
            XFlush(display_);
        }
    }

    const Offer offer_;
    Display* display_;
    Window window_ = 0;
    std::vector<Atom> refused_;
    std::jthread serving_;
};

}  // namespace murmly::testing
