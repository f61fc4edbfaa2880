#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace input {

// Whether a type a clipboard offers is content, rather than one of the X11 selection protocol's
// own targets: the list of targets, several at once, the time of the copy, a clipboard manager's
// save, an action on the selection, or the incremental transfer (TARGETS, MULTIPLE, TIMESTAMP,
// SAVE_TARGETS, DELETE, INCR and the like), and what the owner says of itself (its program,
// host, user and window: CLASS, HOSTNAME, USER and the like). An X11 owner lists them beside its
// content, and XWayland's bridges offer them on the Wayland clipboard too; read as data they give
// atom numbers, a server time or the owner's names, and some bridges never finish answering them
// (KWin's, xterm's USER). A copy of a clipboard keeps only its content types.
bool isContentType(std::string_view type);

// The names one copy's plain text goes by on a clipboard, the surest of being UTF-8 text first:
// X11's UTF8_STRING, the MIME types text/plain;charset=utf-8 and text/plain, and X11's STRING
// (Latin-1), TEXT and COMPOUND_TEXT. A program offers its text under several of them, mostly with
// the same bytes (GTK gives its text/plain with CRLF line ends, its UTF8_STRING with LF).
std::span<const std::string_view> textTypes();
bool isTextType(std::string_view type);

// The most content types of one clipboard a copy asks for, besides the text's names (asked for
// wherever they are listed). Programs offer a few dozen at most: a list of thousands is a broken
// or hostile owner's, and asking for each would hold a read far past its time limit (a round trip
// and a window for each on X11, a pipe for each on Wayland).
constexpr std::size_t maxContentTypes = 256;

}  // namespace input
