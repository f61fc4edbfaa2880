#pragma once

#include <string>

// The clipboard's text read on an X11 connection apart from the window's own (Qt's), as a program
// whose clipboard code keeps a connection of its own does.
std::string readClipboardApart();

// Owns the default screen's window manager selection (WM_S0) on an X11 connection apart from the
// window's own, kept open while the program runs, as a window manager started beside it does.
void ownWindowManagerSelectionApart();
