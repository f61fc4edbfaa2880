#pragma once

#include <initializer_list>
#include <utility>

namespace murmly::testing {

// Another program (the desktop) holding key combinations on the root window, on an X connection
// of its own, as a desktop holds its window menu. Xlib stays out of this header: its macros clash
// with Qt's names.
class HeldKeys {
public:
    static constexpr unsigned alt = 1u << 3;  // Mod1Mask

    // Key symbols with their modifier masks.
    HeldKeys(std::initializer_list<std::pair<unsigned long, unsigned>> combinations);
    ~HeldKeys();
    HeldKeys(const HeldKeys&) = delete;
    HeldKeys& operator=(const HeldKeys&) = delete;

private:
    void* display_;
};

}  // namespace murmly::testing
