#pragma once

#include <string>

// The clipboard's text read on an X11 connection apart from the window's own (Qt's), as a program
// whose clipboard code keeps a connection of its own does.
std::string readClipboardApart();
