#pragma once

// A FIFO in place of a file a load opens: the load should fail at once, not wait for a writer.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

namespace testing_support {

/// Replaces `file` with a FIFO and returns what `load` returns (its failure's text, say). A load
/// still waiting after 20 s is a failure of the test; the FIFO is then opened to write once, so
/// that a waiting open returns and the test ends.
inline std::string outcomeWithFifoAt(const std::filesystem::path& file, const std::function<std::string()>& load) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    if (::mkfifo(file.c_str(), 0644) != 0) {
        ADD_FAILURE() << "no FIFO at " << file;
        return {};
    }
    auto outcome = std::async(std::launch::async, load);
    if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the load waited on the FIFO at " << file;
        while (outcome.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
    }
    return outcome.get();
}

}  // namespace testing_support
