#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace murmly {

// One background thread that runs the jobs given to it one after another, in order. Destroying
// the worker asks the running job to stop (through its stop token), drops the jobs still waiting
// and waits for the running one to return.
class SerialWorker {
public:
    using Job = std::function<void(std::stop_token)>;

    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void post(Job job);

private:
    void run(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Job> jobs_;
    std::jthread thread_;
};

}  // namespace murmly
