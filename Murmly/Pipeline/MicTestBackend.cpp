#include "Murmly/Pipeline/MicTestBackend.hpp"

#include "Murmly/Pipeline/AudioBufferManager.hpp"
#include "Murmly/Pipeline/AudioCaptureService.hpp"
#include "Murmly/Pipeline/PermissionService.hpp"
#include "Murmly/Pipeline/SerialWorker.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <thread>

namespace murmly {
namespace {

class SystemMicTestBackend final : public MicTestBackend {
public:
    SystemMicTestBackend() : capture_(std::make_unique<AudioBufferManager>(300.0)) {}

    void requestMicrophone(std::function<void(bool)> completion) override {
        permissions_.requestMicrophone(std::move(completion));
    }
    void requestAccessibility(std::function<void(input::AccessibilityTrust::Result)> completion) override {
        // Opens a connection to the X server: not on the GUI thread, which the answer reaches
        // through its event loop (and not at all once the application is gone).
        std::thread([completion = std::move(completion)]() mutable {
            auto trust = input::AccessibilityTrust::check();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [completion = std::move(completion), trust = std::move(trust)] { completion(trust); },
                Qt::QueuedConnection);
        }).detach();
    }
    void startCapture(std::function<void(bool)> completion) override {
        worker_.post([this, alive = std::weak_ptr<int>(alive_), completion = std::move(completion)](std::stop_token) mutable {
            bool started = true;
            try {
                capture_.startCapture();
            } catch (...) {
                started = false;  // no device or no recording: the test does not start
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [alive, started, completion = std::move(completion)] {
                    if (alive.lock() && completion) completion(started);
                },
                Qt::QueuedConnection);
        });
    }
    void stopCapture() override { capture_.stopCapture(); }
    float audioLevel() const override { return capture_.audioLevel(); }

private:
    PermissionService permissions_;
    AudioCaptureService capture_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    // Last: a start under way ends before the capture service goes.
    SerialWorker worker_;
};

}  // namespace

std::unique_ptr<MicTestBackend> MicTestBackend::system() { return std::make_unique<SystemMicTestBackend>(); }

}  // namespace murmly
