#include "Murmly/Views/Onboarding/MicTestBackend.hpp"

#include "Murmly/Pipeline/AudioBufferManager.hpp"
#include "Murmly/Pipeline/AudioCaptureService.hpp"
#include "Murmly/Pipeline/PermissionService.hpp"

namespace murmly {
namespace {

class SystemMicTestBackend final : public MicTestBackend {
public:
    SystemMicTestBackend() : capture_(std::make_unique<AudioBufferManager>(300.0)) {}

    bool checkMicrophone() override {
        permissions_.checkMicrophone();
        return permissions_.microphoneGranted();
    }
    void requestMicrophone(std::function<void(bool)> completion) override {
        permissions_.requestMicrophone(std::move(completion));
    }
    input::AccessibilityTrust::Result checkAccessibility() override { return input::AccessibilityTrust::check(); }
    void startCapture() override { capture_.startCapture(); }
    void stopCapture() override { capture_.stopCapture(); }
    float audioLevel() const override { return capture_.audioLevel(); }

private:
    PermissionService permissions_;
    AudioCaptureService capture_;
};

}  // namespace

std::unique_ptr<MicTestBackend> MicTestBackend::system() { return std::make_unique<SystemMicTestBackend>(); }

}  // namespace murmly
