#include "DesktopTestSupport.hpp"

#include "Murmly/Pipeline/PermissionService.hpp"
#include "tests/support/PrivateSoundServer.hpp"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

using desktoptest::ScopedEnvironment;
using desktoptest::waitUntil;
using murmly::PermissionService;
using namespace std::chrono_literals;

// The answer comes on the GUI thread; the sound server is asked off it.
std::optional<bool> askForTheMicrophone(PermissionService& permissions) {
    std::optional<bool> answer;
    permissions.requestMicrophone([&](bool granted) { answer = granted; });
    waitUntil([&] { return answer.has_value(); }, std::chrono::seconds(30));
    return answer;
}

TEST(PermissionServiceIntegrationTest, TheMicrophoneIsGrantedWhenASoundServerHasAnInput) {
    PermissionService permissions;
    QSignalSpy changed(&permissions, &PermissionService::microphoneGrantedChanged);
    EXPECT_EQ(askForTheMicrophone(permissions), true);
    EXPECT_EQ(askForTheMicrophone(permissions), true);
    EXPECT_TRUE(permissions.microphoneGranted());
    EXPECT_EQ(changed.count(), 1);  // the repeated answer does not notify

    {
        ScopedEnvironment environment;
        environment.set("PULSE_SERVER", "unix:/nonexistent/murmly-no-server");
        EXPECT_EQ(askForTheMicrophone(permissions), false);
        EXPECT_FALSE(permissions.microphoneGranted());
    }
    EXPECT_EQ(askForTheMicrophone(permissions), true);
}

// A sound server that hangs (stopped: it accepts the connection and never answers) holds the
// question off the GUI thread: an event posted as it is asked runs while the question still
// waits, and lets the server go on, so that it is answered; a GUI thread that waited itself would
// run it only once the question's time limit (5 s) had ended it unanswered. Left stopped, the
// server is given up at that limit.
TEST(PermissionServiceIntegrationTest, AHungSoundServerDoesNotStallTheEventLoop) {
    murmly::testing::PrivateSoundServer sound;
    ASSERT_TRUE(sound.ready());
    ScopedEnvironment environment;
    environment.set("PULSE_SERVER", sound.address());
    PermissionService permissions;
    std::optional<bool> answer;
    sound.pause(true);
    permissions.requestMicrophone([&](bool granted) { answer = granted; });
    QTimer::singleShot(0, &permissions, [&] { sound.pause(false); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 30000));
    EXPECT_TRUE(*answer) << "the question held up the event loop until its time limit";

    answer.reset();
    sound.pause(true);
    permissions.requestMicrophone([&](bool granted) { answer = granted; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 30000));
    sound.pause(false);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
}

TEST(PermissionServiceIntegrationTest, AccessibilityFollowsTheDisplayAfterTheWait) {
    PermissionService permissions;
    QSignalSpy refreshed(&permissions, &PermissionService::accessibilityRefreshed);
    permissions.refreshAccessibility();
    EXPECT_FALSE(permissions.accessibilityGranted());  // not before the wait
    ASSERT_TRUE(refreshed.wait(30000));
    EXPECT_TRUE(permissions.accessibilityGranted());
    EXPECT_TRUE(permissions.accessibilityIssue().isEmpty());

    ScopedEnvironment environment;
    environment.set("DISPLAY", std::nullopt);
    environment.set("WAYLAND_DISPLAY", "wayland-0");
    permissions.refreshAccessibility();
    ASSERT_TRUE(refreshed.wait(30000));
    EXPECT_FALSE(permissions.accessibilityGranted());
    EXPECT_TRUE(permissions.accessibilityIssue().contains("Wayland")) << permissions.accessibilityIssue().toStdString();
}

}  // namespace
