#pragma once

#include <QString>

#include <chrono>

namespace murmly {

// Keeps the clipboard's contents alive after Murmly ends. On X11 the clipboard is served by the
// program that owns it, and a paste makes Murmly the owner: of the dictated text, and after the
// restore of the user's own earlier contents. Were Murmly simply to end, the clipboard would be
// empty. With a clipboard manager on the desktop, Qt hands the contents over as the application
// ends (the manager's SAVE_TARGETS); without one, a small process of Murmly's own (this program
// started with `argument`) takes the contents over and serves them until another program takes
// the clipboard, then ends. In a Wayland session whose compositor lets a program set the clipboard
// without the focus (Sway, KWin) the keeper serves the Wayland clipboard instead, whoever holds
// CLIPBOARD_MANAGER (the compositor's XWayland bridge does, and keeps nothing); it also takes over
// a dictation this process serves there for a native window. There it keeps nothing when the
// Wayland clipboard already holds something else: a newer copy made in a native window, which the
// compositor has not passed on to X11 yet.
// On X11 the keeper also takes the primary selection where this process owns it (a dictation left
// for xterm's Shift+Insert is there; no clipboard manager keeps it), and serves until other
// programs took both.
class ClipboardKeeper {
public:
    static constexpr const char* argument = "--keep-clipboard";

    // On the GUI thread, before the application ends. Does nothing unless this process owns the
    // clipboard and no clipboard manager runs, or owns the primary selection; otherwise starts
    // `program` with `argument` in a session of its own, hands it every type of the contents
    // through a pipe and waits up to `limit` for it to take them. Returns whether it did.
    static bool handOver(const QString& program, std::chrono::milliseconds limit = std::chrono::seconds(3));

    // The kept process's main: reads the contents from standard input, owns the clipboard with
    // them and runs until another program takes it (or the display goes), serving every reader
    // in full; a reader that gives up early does not end it. Makes its own QGuiApplication on X11.
    static int serve(int argc, char** argv);

    // Whether a clipboard manager holds the display's CLIPBOARD_MANAGER selection.
    static bool clipboardManagerRunning();
};

}  // namespace murmly
