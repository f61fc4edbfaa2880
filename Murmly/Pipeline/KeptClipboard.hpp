#pragma once

#include "Platform/Input/WaylandClipboard.hpp"

#include <QByteArray>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QMimeData;

namespace input {
struct WaylandSelection;
struct X11Selection;
}

namespace murmly {

// What the user had on a clipboard, kept by a paste to put back afterwards: every type its
// program served, with its bytes as served (types that held the same bytes share them), and
// whether all of it was kept. It goes back on the X11 clipboard (mimeData) and on the Wayland
// clipboard (waylandContents) with every kept type byte for byte on each side, and its text also
// under the names that side's programs ask for where its program did not list them. A type its
// program listed and that was left out (not handed over in time, too large) is not served at all:
// made from the text, it would give a program that pastes it other bytes than were copied (GTK's
// text/plain has CRLF line ends, its UTF8_STRING LF).
class KeptClipboard {
public:
    using Contents = input::WaylandClipboard::Contents;

    // What a read kept. A clipboard that offered its text and whose text was not kept (too large,
    // or not handed over in time) is not kept at all (putsBack false): its other types alone (an
    // editor's in-process type, rich text) paste nothing the user copied, and the dictation is
    // better left there.
    static KeptClipboard of(input::X11Selection read);
    static KeptClipboard of(input::WaylandSelection read);
    // Types and their bytes, and the types left out (what types() and leftOut() gave, handed to
    // another process).
    static KeptClipboard of(const Contents& types, std::vector<std::string> leftOut = {});
    // What Qt serves as a clipboard: the kept types where it serves a KeptClipboard's mimeData,
    // its own formats otherwise.
    static KeptClipboard of(const QMimeData& served);
    // Nothing kept: the clipboard could not be read.
    KeptClipboard() = default;

    // Whether there is something to put back: the types kept, or an empty clipboard.
    bool putsBack() const { return putsBack_; }
    // Whether the clipboard was empty (put back, it is cleared).
    bool empty() const { return putsBack_ && types_.empty(); }
    // Whether all of it was kept.
    bool whole() const { return whole_; }

    // Every type kept, in its program's order, with its bytes.
    Contents types() const;
    // The types its program listed and that were left out.
    const std::vector<std::string>& leftOut() const { return leftOut_; }

    // For Qt to serve on the X11 clipboard, on the GUI thread: every kept type byte for byte,
    // X11's text targets (UTF8_STRING, STRING, TEXT) included, which Qt otherwise makes from its
    // "text/plain"; the text targets the program did not list are made from the text.
    QMimeData* mimeData() const;

    // For the Wayland clipboard: every kept type, and the text as text/plain;charset=utf-8 and
    // text/plain where its program did not list them (a copy read from X11 names its text
    // UTF8_STRING, which native Qt programs do not read).
    Contents waylandContents() const;

private:
    KeptClipboard(std::vector<std::pair<std::string, QByteArray>> types, std::vector<std::string> leftOut);
    bool listedAndLeftOut(std::string_view type) const;

    std::vector<std::pair<std::string, QByteArray>> types_;
    std::vector<std::string> leftOut_;
    bool whole_ = false;
    bool putsBack_ = false;
};

}  // namespace murmly
