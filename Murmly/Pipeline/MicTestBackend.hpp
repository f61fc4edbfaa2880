#pragma once

#include "Platform/Input/AccessibilityTrust.hpp"

#include <functional>
#include <memory>

namespace murmly {

// What the permissions step asks of the system: whether a capture source can be opened, whether
// key events can be posted into other programs, and a recording whose level it watches. The step
// makes its own, separate from the dictation pipeline's, so a test recording reaches nothing else.
class MicTestBackend {
public:
    virtual ~MicTestBackend() = default;

    // Whether the sound server offers an input; never prompts. Asks off the GUI thread (a sound
    // server can be slow to answer) and calls `completion` with the answer on the GUI thread.
    virtual void requestMicrophone(std::function<void(bool granted)> completion) = 0;
    // An X display with XTEST, outside a Wayland session; else why not. Asks off the GUI thread
    // and calls `completion` with the answer on the GUI thread.
    virtual void requestAccessibility(std::function<void(input::AccessibilityTrust::Result)> completion) = 0;
    // Starts the recording off the GUI thread (a sound server that hangs can hold the connection
    // for seconds) and calls `completion` on the GUI thread with whether it started.
    virtual void startCapture(std::function<void(bool started)> completion) = 0;
    // Stops the recording and drops its samples. Not while a start is under way.
    virtual void stopCapture() = 0;
    // The input level from 0 to 1 of the last block recorded.
    virtual float audioLevel() const = 0;

    // Over a PermissionService and an AudioCaptureService of its own (300 s of buffer).
    static std::unique_ptr<MicTestBackend> system();
};

}  // namespace murmly
