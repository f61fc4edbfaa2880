#include "Platform/Input/X11ClientProcess.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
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

// The process that serves the Wayland display's socket (that made it listen), as the kernel tells
// a client of it: no program can claim it for another. 0 where there is no Wayland display.
long waylandSocketServer() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) return 0;
    std::string path = name;
    if (path.front() != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || !*runtime) return 0;
        path = std::string(runtime) + "/" + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return 0;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Never waits: a compositor too busy to take a connection is not asked.
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) return 0;
    long process = 0;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
        process = credentials.pid;
    }
    ::close(socket);
    return process;
}

// The parent of `process` (the 2nd field of /proc/<pid>/stat after the command name, which may
// hold spaces and parentheses); 0 when unreadable.
long parentOf(long process) {
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const auto nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos) return 0;
    std::istringstream fields(line.substr(nameEnd + 1));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    return fields ? parent : 0;
}

// Whether `process` has a connection to the display: one round trip for all clients.
bool connects(Display* display, long process) {
    XResClientIdSpec all{0, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    bool found = false;
    if (XResQueryClientIds(display, 1, &all, &count, &values) == Success) {
        for (long i = 0; i < count && !found; ++i) {
            found = XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID &&
                    XResGetClientPid(&values[i]) == process;
        }
        XResClientIdsDestroy(count, values);
    }
    return found;
}

// The process of the client that owns the default screen's manager selection (WM_S0): the window
// manager, under XWayland the compositor, or any program that took the selection. Two round trips.
long windowManager(Display* display) {
    const std::string selection = "WM_S" + std::to_string(DefaultScreen(display));
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False));
    return owner == None ? 0 : X11ClientProcess::of(display, owner);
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

long X11ClientProcess::compositor(Display* display) {
    if (!display) return 0;
    const long owner = windowManager(display);
    if (owner == 0) return 0;
    const long server = waylandSocketServer();
    if (server == 0) return 0;
    if (owner == server) return owner;
    // A compositor that is an X client itself owns the selection itself: a child of it that took
    // the selection (a program it started) is not it.
    return parentOf(owner) == server && !connects(display, server) ? owner : 0;
}

}  // namespace input
