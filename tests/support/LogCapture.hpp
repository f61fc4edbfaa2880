#pragma once

// The log lines of one test: every line written while it lives, from any thread; the writer
// before it is put back when it goes.

#include "Platform/Foundation/LogSink.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class LogCapture {
public:
    LogCapture() {
        previous_ = foundation::LogSink::setWriter(
            [this](foundation::LogSink::Type, const std::string&, const std::string& category, const std::string& message) {
                std::lock_guard lock(mutex_);
                lines_.push_back({category, message});
            });
    }
    ~LogCapture() { foundation::LogSink::setWriter(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Every line as "<category>: <message>".
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> all;
        for (const Line& line : lines_) all.push_back(line.category + ": " + line.message);
        return all;
    }
    /// The messages of one category.
    std::vector<std::string> messages(const std::string& category) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> of;
        for (const Line& line : lines_) {
            if (line.category == category) of.push_back(line.message);
        }
        return of;
    }
    bool contains(const std::string& line) const {
        for (const auto& candidate : lines()) {
            if (candidate == line) {
                return true;
            }
        }
        return false;
    }

private:
    struct Line {
        std::string category, message;
    };
    foundation::LogSink::Writer previous_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace testsupport
