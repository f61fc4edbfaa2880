#pragma once

// A small HTTP server for tests, listening on 127.0.0.1 on a free port.
//
//     murmly::test::LoopbackServer server;
//     server.http().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
//         res.set_content("hi", "text/plain");
//     });
//     server.start();
//     client.send({.url = server.url("/hello")});
//     server.requests();  // every request received, with its headers and body
//
// Link the CMake target murmly_loopback_server (tests/support/LoopbackServer.cmake). Register handlers before start(). A handler that must stall (to provoke a time-out) waits with
// waitUnlessStopping(), which returns as soon as the server is being destroyed, so that the
// destructor never hangs on a sleeping handler.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace murmly::test {

class LoopbackServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::multimap<std::string, std::string> params;  // query parameters
        std::multimap<std::string, std::string, httplib::detail::ci> headers;
        std::string body;

        std::string header(const std::string& name) const {
            auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };

    LoopbackServer() {
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            Request recorded;
            recorded.method = req.method;
            recorded.path = req.path;
            recorded.params.insert(req.params.begin(), req.params.end());
            recorded.headers.insert(req.headers.begin(), req.headers.end());
            recorded.body = req.body;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(std::move(recorded));
            }
            changed_.notify_all();
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    ~LoopbackServer() { stop(); }

    /// The server, to register handlers on before start().
    httplib::Server& http() { return server_; }

    /// Binds to a free port on 127.0.0.1 and serves on a background thread. Connections made
    /// right after this returns wait in the listen queue, so no further synchronisation is needed.
    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            throw std::runtime_error("the loopback server cannot bind to 127.0.0.1");
        }
        thread_ = std::thread([this] {
            server_.listen_after_bind();
            listenReturned_ = true;
        });
    }

    /// Wakes stalled handlers, stops listening and waits for the serving thread.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            // listen_after_bind may not have started yet; stop() is safe to repeat until it has.
            while (!server_.is_running() && !listenReturned_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            server_.stop();
            thread_.join();
        }
    }

    int port() const { return port_; }

    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    /// Waits (bounded) until at least `count` requests have arrived; returns whether they did.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
    }

    /// For handlers: waits up to `limit`, returning early (true) once the server is stopping.
    bool waitUnlessStopping(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return stopping_; });
    }

private:
    httplib::Server server_;
    std::thread thread_;
    std::atomic<bool> listenReturned_{false};
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Request> requests_;
    bool stopping_ = false;
};

}  // namespace murmly::test
