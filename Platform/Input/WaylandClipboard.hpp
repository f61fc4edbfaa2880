#pragma once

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
// What is set is served by this object (a thread of its own reads the compositor's requests and
// writes the data) until another program sets the clipboard or the object goes. All members may be
// called from any thread.
class WaylandClipboard {
public:
    // Types (MIME types, or X11 target names as XWayland's bridge asks for them) and their bytes.
    using Contents = std::vector<std::pair<std::string, std::string>>;

    // The types a text is offered as, for native clients and XWayland's bridge alike.
    static Contents text(const std::string& utf8);

    // Whether the session's compositor ($WAYLAND_DISPLAY) offers the protocol and a seat.
    static bool isOffered();

    // Connects to the session's compositor. Throws InputError(clipboardUnavailable) when there is
    // no Wayland display or it does not offer the protocol and a seat.
    WaylandClipboard();
    ~WaylandClipboard();
    WaylandClipboard(const WaylandClipboard&) = delete;
    WaylandClipboard& operator=(const WaylandClipboard&) = delete;

    // Makes `contents` the clipboard and returns once the compositor has taken them (a round trip
    // after which they are still the selection). Throws InputError(clipboardUnavailable) when the
    // compositor refused them or the connection failed; the clipboard is then unchanged.
    void set(Contents contents);

    // Whether what the last set put there is still the clipboard.
    bool holdsSelection() const;

    // How often a program asked for what the last set put there (a paste reads it then).
    std::size_t reads() const;

    // What the last set put there (empty before).
    Contents contents() const;

    // Blocks until what the last set put there is no longer the clipboard (another program set
    // it, or the compositor went).
    void waitUntilReplaced() const;

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace input
