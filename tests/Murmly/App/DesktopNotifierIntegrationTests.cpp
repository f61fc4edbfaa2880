#include "Murmly/App/DesktopNotifier.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/MurmlyApp.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/Pipeline/TextPaster.hpp"
#include "Murmly/Views/MenuBar/MenuBarView.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "tests/support/FakeDBusService.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace murmly {
namespace {

TEST(DesktopNotifierIntegrationTest, SendsTheNotificationWithMurmlysIcon) {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run inside tools/with-desktop.sh";
    testing::FakeDBusService server(DesktopNotifier::serviceName, DesktopNotifier::objectPath);
    ASSERT_TRUE(server.registered());
    server.answer = [](const QDBusMessage&) { return QVariantList{7u}; };

    DesktopNotifier().notify("Copied \u2014 press Ctrl+V", "The window had no keyboard focus.");
    const QDeadlineTimer deadline(10000);
    while (server.calls.empty() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    ASSERT_EQ(server.calls.size(), 1u);
    const QDBusMessage& call = server.calls.front();
    EXPECT_EQ(call.interface(), "org.freedesktop.Notifications");
    EXPECT_EQ(call.member(), "Notify");
    const QVariantList arguments = call.arguments();
    ASSERT_EQ(arguments.size(), 8);
    EXPECT_EQ(arguments[0].toString(), "Murmly");
    EXPECT_EQ(arguments[2].toString(), "murmly");
    EXPECT_EQ(arguments[3].toString(), QString("Copied \u2014 press Ctrl+V"));
    EXPECT_EQ(arguments[4].toString(), "The window had no keyboard focus.");
    EXPECT_EQ(call.signature(), "susssasa{sv}i");
}

TEST(DesktopNotifierIntegrationTest, WithoutANotificationServerNothingFails) {
    DesktopNotifier().notify("nobody listens", "");
    QCoreApplication::processEvents();
}

TEST(DesktopNotifierIntegrationTest, AFailedPasteTellsTheUserTheTextIsOnTheClipboard) {
    foundation::UserDefaults::standard().set("isOnboardingComplete", true);
    foundation::UserDefaults::standard().set("selectedSTTEngine", "whisper");
    testing::FakeDBusService server(DesktopNotifier::serviceName, DesktopNotifier::objectPath);
    ASSERT_TRUE(server.registered());
    MurmlyApp app;
    app.start();
    ASSERT_FALSE(app.hasTray());
    app.menuBarView().hide();  // closed: no window shows the failures
    // Other errors are told once, in their plain sentence; a failed paste with its own notice.
    const MurmlyError failures[] = {MurmlyError::networkError("offline"), MurmlyError::pasteFailure("no focus"),
                                    MurmlyError::accessibilityPermissionDenied()};
    for (const MurmlyError& failure : failures) app.errorPresenter().present(failure);
    const QDeadlineTimer deadline(10000);
    while (server.calls.size() < 3 && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);

    ASSERT_EQ(server.calls.size(), 3u);
    EXPECT_EQ(server.calls[0].arguments().value(3).toString(), "Murmly");
    EXPECT_EQ(server.calls[0].arguments().value(4).toString(), "A network request failed. Check the connection, then try again.");
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(server.calls[i].arguments().value(3).toString(), QString(TextPaster::copiedNotice));
        EXPECT_EQ(server.calls[i].arguments().value(4).toString(), QString::fromStdString(failures[i].description()));
    }
}

}  // namespace
}  // namespace murmly
