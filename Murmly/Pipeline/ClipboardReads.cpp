#include "Murmly/Pipeline/ClipboardReads.hpp"

#include "Platform/Input/X11ClientProcess.hpp"

#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <algorithm>

namespace murmly {

std::atomic<std::uint64_t> ClipboardReads::count_{0};
std::atomic<std::uint64_t> ClipboardReads::ownerChanges_{0};
std::atomic<std::uint64_t> ClipboardReads::primaryOwnerChanges_{0};
std::atomic<unsigned long> ClipboardReads::clientMask_{0};
std::mutex ClipboardReads::readsMutex_;
std::deque<ClipboardReads::Read> ClipboardReads::reads_;

void ClipboardReads::follow() {
    static ClipboardReads* following = nullptr;
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto* x11 = application ? application->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    if (following || !display || !x11->connection()) return;
    following = new ClipboardReads;  // for the life of the process, as the event filter must be
    following->display_ = display;
    following->clipboard_ = XInternAtom(display, "CLIPBOARD", False);
    following->primary_ = XA_PRIMARY;
    following->targets_ = XInternAtom(display, "TARGETS", False);
    following->timestamp_ = XInternAtom(display, "TIMESTAMP", False);
    // The server gives every client the same number of bits to choose its ids in, and the rest
    // of an id says which client it is; a client cannot make an id in another's range.
    clientMask_ = ~static_cast<unsigned long>(xcb_get_setup(x11->connection())->resource_id_mask);
    QCoreApplication::instance()->installNativeEventFilter(following);
}

std::vector<ClipboardReads::Read> ClipboardReads::since(std::uint64_t from) {
    std::lock_guard lock(readsMutex_);
    const std::uint64_t first = count_.load() - reads_.size();
    std::vector<Read> found;
    for (std::uint64_t i = std::max(from, first); i < first + reads_.size(); ++i) found.push_back(reads_[i - first]);
    return found;
}

unsigned long ClipboardReads::clientOf(unsigned long resource) {
    const unsigned long mask = clientMask_.load();
    return mask == 0 ? 0 : resource & mask;
}

bool ClipboardReads::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const auto type = event->response_type & 0x7f;
    if (type == XCB_SELECTION_CLEAR) {
        const auto selection = reinterpret_cast<const xcb_selection_clear_event_t*>(event)->selection;
        if (selection == clipboard_) ++ownerChanges_;
        if (selection == primary_) ++primaryOwnerChanges_;
        return false;
    }
    if (type != XCB_SELECTION_REQUEST) return false;
    const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
    if ((request->selection == clipboard_ || request->selection == primary_) && request->target != targets_ &&
        request->target != timestamp_) {
        // A round trip on the GUI thread, before Qt answers: the reader still waits, so is still there.
        const long process = input::X11ClientProcess::of(display_, request->requestor);
        std::lock_guard lock(readsMutex_);
        reads_.push_back({std::chrono::steady_clock::now(), clientOf(request->requestor), process});
        if (reads_.size() > keptReads) reads_.pop_front();
        ++count_;  // under the lock, so that since() sees the count and the reads agree
    }
    return false;  // Qt answers it
}

}  // namespace murmly
