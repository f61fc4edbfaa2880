#include "DesktopTestSupport.hpp"

#include "Murmly/Pipeline/PermissionService.hpp"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

using desktoptest::ScopedEnvironment;
using desktoptest::waitUntil;
using murmly::PermissionService;

TEST(PermissionServiceIntegrationTest, TheMicrophoneIsGrantedWhenASoundServerHasAnInput) {
    PermissionService permissions;
    QSignalSpy changed(&permissions, &PermissionService::microphoneGrantedChanged);
    permissions.checkMicrophone();
    permissions.checkMicrophone();
    EXPECT_TRUE(permissions.microphoneGranted());
    EXPECT_EQ(changed.count(), 1);  // the repeated answer does not notify

    {
        ScopedEnvironment environment;
        environment.set("PULSE_SERVER", "unix:/nonexistent/murmly-no-server");
        permissions.checkMicrophone();
        EXPECT_FALSE(permissions.microphoneGranted());
    }

    std::optional<bool> answer;
    permissions.requestMicrophone([&](bool granted) { answer = granted; });
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(*answer);
    EXPECT_EQ(permissions.microphoneGranted(), *answer);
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
