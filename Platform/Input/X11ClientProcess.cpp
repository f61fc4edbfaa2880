#include "Platform/Input/X11ClientProcess.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include <atomic>
#include <string>

namespace input {
namespace {

// Whether the server answers which process a client is (X-Resource 1.2 or later): asked once, as
// this process talks to one server.
bool answersProcesses(Display* display) {
    static std::atomic<int> answers{0};  // 0 not asked yet, 1 yes, -1 no
    if (answers.load() == 0) {
        int event = 0, error = 0, major = 0, minor = 0;
        const bool offered = XResQueryExtension(display, &event, &error) && XResQueryVersion(display, &major, &minor) &&
                             (major > 1 || (major == 1 && minor >= 2));
        answers = offered ? 1 : -1;
    }
    return answers.load() == 1;
}

}  // namespace

long X11ClientProcess::of(Display* display, unsigned long resource) {
    if (!display || resource == 0 || !answersProcesses(display)) return 0;
    XResClientIdSpec spec{resource, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    long process = 0;
    if (XResQueryClientIds(display, 1, &spec, &count, &values) == Success) {
        for (long i = 0; i < count; ++i) {
            if (XResGetClientIdType(&values[i]) != XRES_CLIENT_ID_PID) continue;
            const pid_t pid = XResGetClientPid(&values[i]);
            if (pid > 0) process = pid;
        }
        XResClientIdsDestroy(count, values);
    }
    return process;
}

long X11ClientProcess::windowManager(Display* display) {
    if (!display) return 0;
    const std::string selection = "WM_S" + std::to_string(DefaultScreen(display));
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False));
    return owner == None ? 0 : of(display, owner);
}

}  // namespace input
