#include "Platform/Input/WaylandClipboard.hpp"

#include "Platform/Input/DataControlDevice.hpp"
#include "Platform/Input/InputError.hpp"
#include "Platform/Input/SelectionTargets.hpp"

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace input {
namespace {

[[noreturn]] void unavailable(const std::string& why) {
    throw InputError(InputError::Case::clipboardUnavailable, why);
}

using Clock = DataControlDevice::Clock;

// A program's request for one type: its pipe gets the bytes as fast as it reads them.
struct Request {
    int fd = -1;
    std::shared_ptr<const std::string> bytes;  // shares the contents, which a set meanwhile does not free
    std::size_t written = 0;
    Clock::time_point lastProgress;
};

// Writes what the reader's pipe takes now, without waiting. Returns whether the request is over:
// everything written, or the reader gone (EPIPE) or its pipe failing.
bool writeSome(Request& request) {
    const std::string& bytes = *request.bytes;
    while (request.written < bytes.size()) {
        const ssize_t n = ::write(request.fd, bytes.data() + request.written, bytes.size() - request.written);
        if (n > 0) {
            request.written += static_cast<std::size_t>(n);
            request.lastProgress = Clock::now();
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        }
    }
    return true;
}

}  // namespace

struct WaylandClipboard::Connection {
    // A source the compositor knows, with the contents it offers; freed when the compositor
    // cancels it (another program set the clipboard) or at the end.
    struct Source {
        Connection* connection;
        zwlr_data_control_source_v1* proxy;
        std::shared_ptr<const Contents> contents;
    };

    // Only the thread touches the Wayland objects and the requests; calls hand it jobs.
    DataControlDevice wayland{[this] { onFinished(); }};
    int wake = -1;  // an eventfd that interrupts the thread's wait
    std::vector<Source*> sources;   // every source not yet cancelled
    std::vector<Request> requests;  // requests being served

    std::thread thread;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    bool connectionLost = false;
    Source* source = nullptr;  // what serves the selection, while it does
    std::shared_ptr<const Contents> served = std::make_shared<const Contents>();
    std::size_t reads = 0;         // requests for what `source` serves
    std::size_t openRequests = 0;  // the size of `requests`, for callers
    std::optional<std::chrono::milliseconds> stallLimit;

    void publishOpenRequests() {
        {
            std::lock_guard lock(mutex);
            if (openRequests == requests.size()) return;
            openRequests = requests.size();
        }
        changed.notify_all();
    }

    // A new request joins those being served. Beyond the limit, the one whose reader has taken
    // nothing for the longest time ends: a paste reads at once, a reader stuck for good does not.
    void admit(Request request) {
        if (requests.size() >= openRequestLimit) {
            const auto stalest = std::min_element(requests.begin(), requests.end(), [](const Request& a, const Request& b) {
                return a.lastProgress < b.lastProgress;
            });
            ::close(stalest->fd);
            requests.erase(stalest);
        }
        requests.push_back(std::move(request));
        publishOpenRequests();
    }

    static void onSend(void* data, zwlr_data_control_source_v1*, const char* type, int32_t fd) {
        auto* asked = static_cast<Source*>(data);
        Connection& self = *asked->connection;
        const Contents& contents = *asked->contents;
        const auto found = std::find_if(contents.begin(), contents.end(), [&](const auto& entry) { return entry.first == type; });
        if (found == contents.end()) {
            ::close(fd);
            return;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        {
            std::lock_guard lock(self.mutex);
            if (self.source == asked) ++self.reads;
        }
        self.admit({fd, std::shared_ptr<const std::string>(asked->contents, &found->second), 0, Clock::now()});
    }

    static void onCancelled(void* data, zwlr_data_control_source_v1* cancelled) {
        auto* gone = static_cast<Source*>(data);
        Connection& self = *gone->connection;
        {
            std::lock_guard lock(self.mutex);
            if (self.source == gone) self.source = nullptr;
        }
        std::erase(self.sources, gone);
        zwlr_data_control_source_v1_destroy(cancelled);
        delete gone;
        self.changed.notify_all();
    }

    static constexpr zwlr_data_control_source_v1_listener sourceListener = {onSend, onCancelled};

    void onFinished() {
        std::lock_guard lock(mutex);
        connectionLost = true;
        changed.notify_all();
    }

    // How long the thread may wait before a stalled request is due to end (-1: no limit).
    int pollTimeout(std::optional<std::chrono::milliseconds> stall) const {
        if (!stall || requests.empty()) return -1;
        const auto stalest = std::min_element(requests.begin(), requests.end(), [](const Request& a, const Request& b) {
            return a.lastProgress < b.lastProgress;
        });
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(stalest->lastProgress + *stall - Clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }

    // Writes to each reader ready for more; ends the requests that are over. `ready` holds the
    // requests' descriptors from index 2 on, in order.
    void serveRequests(const std::vector<pollfd>& ready, std::optional<std::chrono::milliseconds> stall) {
        const auto now = Clock::now();
        std::size_t kept = 0;
        for (std::size_t k = 0; k < requests.size(); ++k) {
            Request& request = requests[k];
            bool over = false;
            if (ready[2 + k].revents & (POLLOUT | POLLERR | POLLHUP)) over = writeSome(request);
            if (!over && stall && now - request.lastProgress >= *stall) over = true;
            if (over) {
                ::close(request.fd);
            } else {
                if (kept != k) requests[kept] = std::move(request);
                ++kept;
            }
        }
        requests.resize(kept);
        publishOpenRequests();
    }

    void run() {
        // A reader that closes its end early makes a write fail with EPIPE, which ends its request
        // only: the signal would end the whole process.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        wl_display* const display = wayland.display();
        const int fd = wl_display_get_fd(display);
        std::vector<pollfd> ready;
        for (;;) {
            std::deque<std::function<void()>> now;
            std::optional<std::chrono::milliseconds> stall;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                now.swap(jobs);
                stall = stallLimit;
            }
            for (auto& job : now) job();
            while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
            wl_display_flush(display);
            ready.assign({{fd, POLLIN, 0}, {wake, POLLIN, 0}});
            for (const Request& request : requests) ready.push_back({request.fd, POLLOUT, 0});
            const int polled = ::poll(ready.data(), ready.size(), pollTimeout(stall));
            if (polled < 0 && errno != EINTR) {
                wl_display_cancel_read(display);
                break;
            }
            if (ready[0].revents & POLLIN) {
                if (wl_display_read_events(display) != 0) break;
            } else {
                wl_display_cancel_read(display);
            }
            if (ready[1].revents & POLLIN) {
                uint64_t count;
                [[maybe_unused]] const auto n = ::read(wake, &count, sizeof count);
            }
            serveRequests(ready, stall);
            if (wl_display_dispatch_pending(display) < 0) break;
            if (ready[0].revents & (POLLERR | POLLHUP)) break;
        }
        std::deque<std::function<void()>> left;
        {
            std::lock_guard lock(mutex);
            connectionLost = true;
            left.swap(jobs);
        }
        changed.notify_all();
        // Jobs that cannot run any more: their callers are told.
        for (auto& job : left) job();
    }

    void wakeThread() const {
        const uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
    }

    // Runs `job` on the thread and waits for it. Jobs talk to the compositor only: no reader can
    // hold one up.
    void onThread(std::function<void()> job) {
        bool done = false;
        std::exception_ptr failure;
        {
            std::lock_guard lock(mutex);
            if (connectionLost) unavailable("the connection to the compositor ended");
            jobs.push_back([&, job = std::move(job)] {
                try {
                    if (connectionLost) unavailable("the connection to the compositor ended");
                    job();
                } catch (...) {
                    failure = std::current_exception();
                }
                {
                    std::lock_guard inner(mutex);
                    done = true;
                }
                changed.notify_all();
            });
        }
        wakeThread();
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done; });
        if (failure) std::rethrow_exception(failure);
    }
};

WaylandClipboard::Contents WaylandClipboard::text(const std::string& utf8) {
    Contents contents;
    for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"}) {
        contents.emplace_back(type, utf8);
    }
    return contents;
}

bool WaylandClipboard::isOffered() {
    try {
        WaylandClipboard probe;
        return true;
    } catch (const InputError&) {
        return false;
    }
}

WaylandClipboard::WaylandClipboard() : connection_(std::make_unique<Connection>()) {
    Connection& c = *connection_;
    c.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c.wake < 0) unavailable("no eventfd");
    c.thread = std::thread([&c] { c.run(); });
}

WaylandClipboard::~WaylandClipboard() {
    Connection& c = *connection_;
    {
        std::lock_guard lock(c.mutex);
        c.stopping = true;
    }
    c.wakeThread();
    c.thread.join();
    for (const Request& request : c.requests) ::close(request.fd);
    for (Connection::Source* source : c.sources) {
        zwlr_data_control_source_v1_destroy(source->proxy);
        delete source;
    }
    ::close(c.wake);
}

void WaylandClipboard::set(Contents contents) {
    Connection& c = *connection_;
    const auto shared = std::make_shared<const Contents>(std::move(contents));
    c.onThread([&] {
        auto* source = new Connection::Source{&c, zwlr_data_control_manager_v1_create_data_source(c.wayland.manager()), shared};
        c.sources.push_back(source);
        zwlr_data_control_source_v1_add_listener(source->proxy, &Connection::sourceListener, source);
        for (const auto& [type, bytes] : *shared) zwlr_data_control_source_v1_offer(source->proxy, type.c_str());
        {
            std::lock_guard lock(c.mutex);
            c.served = shared;
            c.source = source;
            c.reads = 0;
        }
        zwlr_data_control_device_v1_set_selection(c.wayland.device(), source->proxy);
        // The compositor has taken the selection when it answers the round trip without having
        // cancelled the source (a compositor that refuses cancels it at once).
        c.wayland.roundtrip();
        std::lock_guard lock(c.mutex);
        if (c.source != source) unavailable("the compositor did not take the contents");
    });
}

bool WaylandClipboard::holdsSelection() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->source != nullptr && !connection_->connectionLost;
}

WaylandClipboard::Contents WaylandClipboard::contents() const {
    std::lock_guard lock(connection_->mutex);
    return *connection_->served;
}

std::size_t WaylandClipboard::reads() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->reads;
}

bool WaylandClipboard::selectionDiffersFrom(const Contents& contents, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    Connection& c = *connection_;
    bool empty = false;
    const std::string* expected = nullptr;
    int readEnd = -1;
    c.onThread([&] {
        // Whatever the compositor has said until now about the clipboard.
        c.wayland.roundtrip();
        if (!c.wayland.hasSelection()) {
            empty = true;
            return;
        }
        const auto& offered = c.wayland.selectionTypes();
        for (const auto& [type, bytes] : contents) {
            if (std::find(offered.begin(), offered.end(), type) == offered.end()) continue;
            expected = &bytes;
            readEnd = c.wayland.receive(type);
            return;
        }
    });
    if (empty) return false;
    if (readEnd < 0) return true;
    // Read off the thread, which serves the clipboard when it is this object's own.
    std::size_t matched = 0;
    const bool same = DataControlDevice::readUntil(readEnd, deadline, [&](std::string_view piece) {
        if (piece.size() > expected->size() - matched || expected->compare(matched, piece.size(), piece) != 0) return false;
        matched += piece.size();
        return true;
    }) && matched == expected->size();
    ::close(readEnd);
    return !same;
}

bool WaylandClipboard::selectionBridgedFromX11() {
    Connection& c = *connection_;
    bool bridged = false;
    c.onThread([&] {
        c.wayland.roundtrip();
        const auto& offered = c.wayland.selectionTypes();
        bridged = std::any_of(offered.begin(), offered.end(), [](const std::string& type) { return !isContentType(type); });
    });
    return bridged;
}

void WaylandClipboard::waitUntilReplaced() const {
    std::unique_lock lock(connection_->mutex);
    connection_->changed.wait(lock, [&] { return connection_->source == nullptr || connection_->connectionLost; });
}

void WaylandClipboard::finishRequests(std::chrono::milliseconds stall) {
    Connection& c = *connection_;
    {
        std::lock_guard lock(c.mutex);
        c.stallLimit = stall;
    }
    c.wakeThread();
    std::unique_lock lock(c.mutex);
    c.changed.wait(lock, [&] { return c.openRequests == 0 || c.connectionLost; });
}

}  // namespace input
