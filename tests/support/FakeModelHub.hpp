#pragma once

// A fake model hub for tests, on 127.0.0.1: repository listings at
// "/api/models/<owner>/<repo>/tree/main[/<folder>]" (a JSON array of the folder's direct
// children: {"type": "file"|"directory", "path", "size"}) and file contents at
// "/<owner>/<repo>/resolve/main/<path>". Every request is recorded with its headers.
//
//     murmly::test::FakeModelHub hub;
//     hub.addFile("Velarion/silero-vad-coreml", "model.mlmodelc/coremldata.bin", "...");
//     hub.setFileFault("Velarion/silero-vad-coreml", "config.json", FakeModelHub::Fault::rateLimited);
//     hub.start();
//     setenv("REGISTRY_URL", hub.baseURL().c_str(), 1);
//
// Faults: 404, 429, 503, a stall (the handler waits until the hub is destroyed, so a client must
// be cancelled or time out), a dropped connection (the first half of the file, then the
// connection closes) and a stall mid-body (the first half, then silence until the hub is
// destroyed). A request with a Range header is answered with that part of the file. Link murmly_loopback_server (tests/support/LoopbackServer.cmake).

#include "tests/support/LoopbackServer.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace murmly::test {

class FakeModelHub {
public:
    enum class Fault { none, notFound, rateLimited, unavailable, stall, dropConnection, stallMidBody };

    using Request = LoopbackServer::Request;

    FakeModelHub() {
        server_.http().Get(R"(/api/models/([^/]+/[^/]+)/tree/main(/.*)?)",
                           [this](const httplib::Request& req, httplib::Response& res) {
                               std::string folder = req.matches.size() > 2 ? req.matches[2].str() : std::string();
                               if (!folder.empty() && folder.front() == '/') {
                                   folder.erase(0, 1);
                               }
                               serveListing(req.matches[1].str(), folder, res);
                           });
        server_.http().Get(R"(/([^/]+/[^/]+)/resolve/main/(.+))",
                           [this](const httplib::Request& req, httplib::Response& res) {
                               serveFile(req.matches[1].str(), req.matches[2].str(), res);
                           });
    }

    /// A file of `repo` ("owner/name") at `path`; the listing gives its size unless
    /// setListedSize says otherwise.
    void addFile(const std::string& repo, const std::string& path, std::string content) {
        std::lock_guard lock(mutex_);
        File& file = repos_[repo][path];
        file.content = std::move(content);
        file.listedSize = static_cast<std::int64_t>(file.content.size());
    }

    /// The size the listing shows for a file; nothing leaves "size" out of the entry.
    void setListedSize(const std::string& repo, const std::string& path, std::optional<std::int64_t> size) {
        std::lock_guard lock(mutex_);
        repos_[repo][path].listedSize = size;
    }

    void setFileFault(const std::string& repo, const std::string& path, Fault fault) {
        std::lock_guard lock(mutex_);
        repos_[repo][path].fault = fault;
    }

    /// A fault for the listing of `folder` ("" for the repository root).
    void setListingFault(const std::string& repo, const std::string& folder, Fault fault) {
        std::lock_guard lock(mutex_);
        listingFaults_[repo + "\n" + folder] = fault;
    }

    /// Replaces the listing of `folder` with this status and body.
    void setRawListing(const std::string& repo, const std::string& folder, int status, std::string body) {
        std::lock_guard lock(mutex_);
        rawListings_[repo + "\n" + folder] = {status, std::move(body)};
    }

    /// Adds an entry as it stands (for example with a hostile path) to the listing of `folder`.
    void addListingEntry(const std::string& repo, const std::string& folder, nlohmann::json entry) {
        std::lock_guard lock(mutex_);
        repos_[repo];
        extraEntries_[repo + "\n" + folder].push_back(std::move(entry));
    }

    void start() { server_.start(); }
    /// "http://127.0.0.1:<port>", without a trailing slash: a value for REGISTRY_URL.
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    int port() const { return server_.port(); }

    std::vector<Request> requests() const { return server_.requests(); }
    /// The paths of the file requests, in order ("Velarion/x/resolve/main/a.json" without the
    /// leading slash).
    std::vector<std::string> fileRequestPaths() const { return pathsContaining("/resolve/main/"); }
    std::vector<std::string> listingRequestPaths() const { return pathsContaining("/api/models/"); }
    bool waitForRequests(std::size_t count) { return server_.waitForRequests(count); }
    LoopbackServer& server() { return server_; }

private:
    struct File {
        std::string content;
        std::optional<std::int64_t> listedSize;
        Fault fault = Fault::none;
    };

    std::vector<std::string> pathsContaining(const std::string& marker) const {
        std::vector<std::string> paths;
        for (const auto& request : server_.requests()) {
            if (request.path.find(marker) != std::string::npos) {
                paths.push_back(request.path.substr(1));
            }
        }
        return paths;
    }

    /// Answers a fault; returns false for Fault::none.
    bool answerFault(Fault fault, httplib::Response& res, const std::string& content = {}) {
        switch (fault) {
        case Fault::none: return false;
        case Fault::notFound:
            res.status = 404;
            res.set_content(R"({"error":"Entry not found"})", "application/json");
            return true;
        case Fault::rateLimited:
            res.status = 429;
            res.set_content("Too Many Requests", "text/plain");
            return true;
        case Fault::unavailable:
            res.status = 503;
            res.set_content("Service Unavailable", "text/plain");
            return true;
        case Fault::stall:
            server_.waitUnlessStopping(std::chrono::minutes(5));
            res.status = 503;
            return true;
        case Fault::dropConnection:
        case Fault::stallMidBody: {
            auto body = std::make_shared<std::string>(content.empty() ? std::string(1024, 'x') : content);
            const bool stall = fault == Fault::stallMidBody;
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [this, body, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                             sink.write(body->data(), body->size() / 2);
                                             return true;
                                         }
                                         if (stall) server_.waitUnlessStopping(std::chrono::minutes(5));
                                         return false;  // closes the connection mid-body
                                     });
            return true;
        }
        }
        return false;
    }

    void serveListing(const std::string& repo, const std::string& folder, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        const std::string key = repo + "\n" + folder;
        if (auto fault = listingFaults_.find(key); fault != listingFaults_.end() && fault->second != Fault::none) {
            const Fault chosen = fault->second;
            lock.unlock();
            answerFault(chosen, res);
            return;
        }
        if (auto raw = rawListings_.find(key); raw != rawListings_.end()) {
            res.status = raw->second.first;
            res.set_content(raw->second.second, "application/json");
            return;
        }
        auto found = repos_.find(repo);
        if (found == repos_.end()) {
            res.status = 404;
            res.set_content(R"({"error":"Repository not found"})", "application/json");
            return;
        }
        const std::string prefix = folder.empty() ? std::string() : folder + "/";
        std::map<std::string, nlohmann::json> children;
        for (const auto& [path, file] : found->second) {
            if (path.compare(0, prefix.size(), prefix) != 0) {
                continue;
            }
            const std::string rest = path.substr(prefix.size());
            if (const auto slash = rest.find('/'); slash != std::string::npos) {
                const std::string directory = prefix + rest.substr(0, slash);
                children[directory] = {{"type", "directory"}, {"oid", "0"}, {"size", 0}, {"path", directory}};
            } else {
                nlohmann::json entry = {{"type", "file"}, {"oid", "0"}, {"path", path}};
                if (file.listedSize) {
                    entry["size"] = *file.listedSize;
                }
                children[path] = entry;
            }
        }
        nlohmann::json listing = nlohmann::json::array();
        for (auto& [path, entry] : children) {
            listing.push_back(entry);
        }
        for (const auto& entry : extraEntries_[key]) {
            listing.push_back(entry);
        }
        res.set_content(listing.dump(), "application/json");
    }

    void serveFile(const std::string& repo, const std::string& path, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        auto found = repos_.find(repo);
        const File* file = nullptr;
        if (found != repos_.end()) {
            if (auto it = found->second.find(path); it != found->second.end()) {
                file = &it->second;
            }
        }
        if (file == nullptr) {
            lock.unlock();
            answerFault(Fault::notFound, res);
            return;
        }
        const Fault fault = file->fault;
        const std::string content = file->content;
        lock.unlock();
        if (!answerFault(fault, res, content)) {
            res.set_content(content, "application/octet-stream");  // ranges are served from it
        }
    }

    LoopbackServer server_;
    std::mutex mutex_;
    std::map<std::string, std::map<std::string, File>> repos_;
    std::map<std::string, Fault> listingFaults_;
    std::map<std::string, std::pair<int, std::string>> rawListings_;
    std::map<std::string, std::vector<nlohmann::json>> extraEntries_;
};

}  // namespace murmly::test
