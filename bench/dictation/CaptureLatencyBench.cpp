// Time from AudioCaptureService::startCapture() (what key-down of the push-to-talk shortcut runs)
// to the first block of audio in the recording, over several recordings; prints each figure and
// the median.
//
//   capture_latency_bench [--runs N]
#include "Murmly/Pipeline/AudioBufferManager.hpp"
#include "Murmly/Pipeline/AudioCaptureService.hpp"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    int runs = 10;
    for (int k = 1; k < argc; ++k) {
        if (std::string(argv[k]) == "--runs" && k + 1 < argc) runs = std::max(1, std::stoi(argv[++k]));
    }
    QCoreApplication application(argc, argv);
    murmly::AudioCaptureService capture(std::make_unique<murmly::AudioBufferManager>(300.0));
    std::vector<double> latencies;
    try {
        for (int run = 0; run < runs; ++run) {
            const auto start = std::chrono::steady_clock::now();
            capture.startCapture();
            const auto deadline = start + std::chrono::seconds(10);
            while (capture.bufferManager().count() == 0 && std::chrono::steady_clock::now() < deadline) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
                QThread::usleep(200);
            }
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            const bool arrived = capture.bufferManager().count() > 0;
            capture.stopCapture();
            if (!arrived) {
                std::fprintf(stderr, "no audio arrived within 10 s\n");
                return 1;
            }
            latencies.push_back(ms);
            std::printf("run %d: first block after %.1f ms\n", run + 1, ms);
            QThread::msleep(100);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "capture failed: %s\n", error.what());
        return 1;
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("key-down to first captured block: median %.1f ms, max %.1f ms over %d recordings (goal <= 100 ms)\n",
                latencies[latencies.size() / 2], latencies.back(), runs);
    return 0;
}
