#include <gtest/gtest.h>

#include "Platform/Input/X11Selection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>

namespace {

using input::X11Selection;

// Another program's clipboard: a text, a large type handed over in pieces (INCR, as toolkits do
// past a size), and a type that never comes.
class Owner {
public:
    Owner(std::string text, std::string large) : text_(std::move(text)), large_(std::move(large)), display_(XOpenDisplay(nullptr)) {
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), window_, CurrentTime);
        XSync(display_, False);
        serving_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~Owner() {
        serving_ = {};
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }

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
        const Atom png = XInternAtom(display_, "image/png", False);
        const Atom stalls = XInternAtom(display_, "application/x-stalls", False);
        const Atom incr = XInternAtom(display_, "INCR", False);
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
                const std::size_t size = std::min(piece, large_.size() - pieces.sent);
                XChangeProperty(display_, pieces.requestor, pieces.property, pieces.type, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(large_.data() + pieces.sent), static_cast<int>(size));
                pieces.sent += size;
                if (size == 0) incremental.erase(it);  // the empty piece ends it
                XFlush(display_);
                continue;
            }
            if (event.type != SelectionRequest) continue;
            const XSelectionRequestEvent& request = event.xselectionrequest;
            if (request.target == stalls) continue;
            XSelectionEvent answer{};
            answer.type = SelectionNotify;
            answer.requestor = request.requestor;
            answer.selection = request.selection;
            answer.target = request.target;
            answer.time = request.time;
            answer.property = request.property;
            if (request.target == targets) {
                const Atom offered[] = {targets, utf8, png, stalls};
                XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered), 4);
            } else if (request.target == utf8) {
                XChangeProperty(display_, request.requestor, request.property, utf8, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
            } else if (request.target == png) {
                XSelectInput(display_, request.requestor, PropertyChangeMask);
                const long size = static_cast<long>(large_.size());
                XChangeProperty(display_, request.requestor, request.property, incr, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&size), 1);
                incremental[{request.requestor, request.property}] = Pieces{request.requestor, request.property, png};
            } else {
                answer.property = None;
            }
            XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
            XFlush(display_);
        }
    }

    std::string text_;
    std::string large_;
    Display* display_;
    Window window_ = 0;
    std::jthread serving_;
};

// Each type whole, a large one taken in pieces; a type that never comes is left out once the
// others are whole, and one that would pass the bound is left out as too large.
TEST(X11SelectionIntegrationTest, KeepsEveryTypeThatComesWholeAndSaysWhichWereLeftOut) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (tools/with-desktop.sh)";
    std::string large(300 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
    Owner owner("USERCLIP", large);
    const struct {
        const char* what;
        std::size_t maxSize;
        bool largeKept;
    } cases[] = {
        {"room for all", std::size_t{64} << 20, true},
        {"the large type past the bound", 100 * 1024, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const X11Selection read =
            X11Selection::read(X11Selection::Which::clipboard, std::chrono::seconds(20), std::chrono::milliseconds(150), c.maxSize);
        input::WaylandClipboard::Contents expected{{"UTF8_STRING", "USERCLIP"}};
        if (c.largeKept) expected.emplace_back("image/png", large);
        EXPECT_TRUE(read.contents == expected) << read.contents.size() << " types: " << read.leftOut();
        EXPECT_EQ(read.unfinished, std::vector<std::string>{"application/x-stalls"});
        EXPECT_EQ(read.tooLarge, c.largeKept ? std::vector<std::string>{} : std::vector<std::string>{"image/png"});
        EXPECT_FALSE(read.whole());
    }
}

}  // namespace
