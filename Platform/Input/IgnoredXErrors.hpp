#pragma once

struct _XDisplay;

namespace input {

// For its scope, X errors are ignored rather than fatal: a window can vanish between any two
// requests about it, and Xlib's default handler would end the process for the error that follows.
// The requests made before it are settled first, and those made within it before it ends.
class IgnoredXErrors {
public:
    explicit IgnoredXErrors(_XDisplay* display);
    ~IgnoredXErrors();
    IgnoredXErrors(const IgnoredXErrors&) = delete;
    IgnoredXErrors& operator=(const IgnoredXErrors&) = delete;

private:
    _XDisplay* display_;
    void (*previous_)();  // the handler before, as Xlib's type cannot be named here
};

}  // namespace input
