#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace input {

// The clipboard of a Wayland session, set without the keyboard focus through the compositor's
// clipboard-manager protocol (zwlr_data_control_manager_v1, offered by Sway and the other wlroots
// compositors, and by KWin). Murmly is an X11 client, and XWayland's clipboard bridge hands what an
// X11 program copies to native Wayland windows only while an XWayland window has the focus (wlroots,
// KWin): a text meant for a native window has to be put on the Wayland clipboard directly.
//
// What is set is served by this object until another program sets the clipboard or the object
// goes. A thread of its own reads the compositor's requests and writes the data to each reader
// without ever waiting for one: a reader that takes its time gets everything, however slowly it
// reads, and neither holds up another reader nor a set(); a reader that closes its end early ends
// its own request only (SIGPIPE is blocked on that thread). At most `openRequestLimit` requests
// are served at a time: a request beyond that ends the one whose reader has taken nothing for the
// longest time, so that readers that never read nor close cannot pile up without bound.
// All members may be called from any thread.
class WaylandClipboard {
public:
    // Types (MIME types, or X11 target names as XWayland's bridge asks for them) and their bytes.
    using Contents = std::vector<std::pair<std::string, std::string>>;

    static constexpr std::size_t openRequestLimit = 32;

    // The types a text is offered as, for native clients and XWayland's bridge alike.
    static Contents text(const std::string& utf8);

    // Whether the session's compositor ($WAYLAND_DISPLAY) offers the protocol and a seat.
    static bool isOffered();

    // Connects to the session's compositor. Throws InputError(clipboardUnavailable) when there is
    // no Wayland display or it does not offer the protocol and a seat.
    WaylandClipboard();
    // Requests still open end here (their readers see the end of the data early).
    ~WaylandClipboard();
    WaylandClipboard(const WaylandClipboard&) = delete;
    WaylandClipboard& operator=(const WaylandClipboard&) = delete;

    // Makes `contents` the clipboard and returns once the compositor has taken them (a round trip
    // after which they are still the selection). Throws InputError(clipboardUnavailable) when the
    // compositor refused them or the connection failed; the clipboard is then unchanged. Requests
    // for what was set before go on being served with the earlier contents.
    void set(Contents contents);

    // Whether what the last set put there is still the clipboard.
    bool holdsSelection() const;

    // What the last set put there (empty before).
    Contents contents() const;

    // How many times a program asked for what the last set put there (0 right after a set); each
    // request counts as it arrives, and is served in full even when a set comes meanwhile.
    std::size_t reads() const;

    // Whether the session's clipboard holds something other than `contents`: another program's
    // copy whose types include none of theirs, or whose bytes of the first of their types it
    // offers differ. An empty clipboard holds nothing other; what this object serves is read like
    // any other program's. Reading waits at most `limit`; a clipboard that cannot be read in that
    // time counts as other. Throws InputError(clipboardUnavailable) when the connection failed.
    bool selectionDiffersFrom(const Contents& contents, std::chrono::milliseconds limit);

    // Whether the session's clipboard is XWayland's offer of an X11 program's clipboard: it lists
    // X11 protocol targets (TARGETS, TIMESTAMP), which no native program offers. Throws
    // InputError(clipboardUnavailable) when the connection failed.
    bool selectionBridgedFromX11();

    // Blocks until what the last set put there is no longer the clipboard (another program set
    // it, or the compositor went).
    void waitUntilReplaced() const;

    // Blocks until no request is open: each has been written in full or given up by its reader.
    // A request whose reader took nothing for `stall` is ended. For a program that ends once its
    // contents are replaced, so that a slow reader of them still gets everything.
    void finishRequests(std::chrono::milliseconds stall);

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace input
