#include "ReadApart.hpp"

#include "tests/support/X11ClipboardText.hpp"

std::string readClipboardApart() {
    return murmly::testing::readClipboardAsAnotherProgram();
}
