// A panel's view of Murmly: a status-notifier host on the test bus finds the item through the
// watcher, reads its icon and its menu (the dbusmenu protocol) and clicks the menu's entries, as
// the user does with a right-click on the tray icon.
#include "tests/support/FakeStatusNotifierWatcher.hpp"

#include "Murmly/App/AppDelegate.hpp"
#include "Murmly/Engines/ModelManager.hpp"
#include "Murmly/Engines/STTModel.hpp"
#include "Murmly/Core/RecordingState.hpp"
#include "Murmly/MurmlyApp.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Views/MenuBar/MenuBarView.hpp"
#include "Murmly/Views/Widgets/Color.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

#include <QAction>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace murmly {
namespace {

constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
constexpr const char* menuInterface = "com.canonical.dbusmenu";

// The panel's side, on a bus connection of its own. Its calls wait while the event loop runs:
// the item answers on this process's GUI thread.
class TrayHost {
public:
    explicit TrayHost(QString item)
        : item_(std::move(item)), connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "tray-host")) {}
    ~TrayHost() { QDBusConnection::disconnectFromBus("tray-host"); }

    QDBusMessage call(const QString& path, const QString& interface, const QString& method, const QVariantList& arguments) {
        QDBusMessage message = QDBusMessage::createMethodCall(item_, path, interface, method);
        message.setArguments(arguments);
        QDBusPendingCallWatcher watcher(connection_.asyncCall(message));
        QTest::qWaitFor([&] { return watcher.isFinished(); }, 10000);
        return watcher.reply();
    }
    QVariant property(const QString& name) {
        const QDBusMessage reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get", {itemInterface, name});
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }
    // The menu's entries by label, as the panel draws them.
    std::map<QString, int> menu() {
        menuPath_ = property("Menu").value<QDBusObjectPath>().path();
        const QDBusMessage reply = call(menuPath_, menuInterface, "GetLayout", {0, -1, QStringList()});
        std::map<QString, int> entries;
        if (reply.arguments().size() == 2) read(reply.arguments().at(1).value<QDBusArgument>(), entries);
        return entries;
    }
    void click(int id) {
        call(menuPath_, menuInterface, "Event", {id, QString("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
    }
    // Every picture offered, as the panel reads them (ARGB, most significant byte first).
    std::vector<QImage> iconImages() {
        QDBusMessage reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get", {itemInterface, "IconPixmap"});
        const QDBusArgument images = reply.arguments().value(0).value<QDBusVariant>().variant().value<QDBusArgument>();
        std::vector<QImage> result;
        images.beginArray();
        while (!images.atEnd()) {
            int width = 0, height = 0;
            QByteArray pixels;
            images.beginStructure();
            images >> width >> height >> pixels;
            images.endStructure();
            if (width <= 0 || height <= 0 || pixels.size() != qsizetype(width) * height * 4) continue;
            QImage image(width, height, QImage::Format_ARGB32);
            const auto* bytes = reinterpret_cast<const unsigned char*>(pixels.constData());
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    const unsigned char* p = bytes + (qsizetype(y) * width + x) * 4;
                    image.setPixel(x, y, qRgba(p[1], p[2], p[3], p[0]));
                }
            }
            result.push_back(image);
        }
        images.endArray();
        return result;
    }
    // The largest of the pictures offered.
    QImage iconPixels() {
        QImage largest;
        for (QImage& image : iconImages()) {
            if (image.width() > largest.width()) largest = std::move(image);
        }
        return largest;
    }

private:
    static void read(const QDBusArgument& layout, std::map<QString, int>& entries) {
        int id = 0;
        QVariantMap properties;
        layout.beginStructure();
        layout >> id >> properties;
        layout.beginArray();
        while (!layout.atEnd()) {
            QDBusVariant child;
            layout >> child;
            read(child.variant().value<QDBusArgument>(), entries);
        }
        layout.endArray();
        layout.endStructure();
        if (properties.contains("label")) entries[properties.value("label").toString()] = id;
    }

    QString item_;
    QDBusConnection connection_;
    QString menuPath_;
};

// Murmly started with a status-notifier host on the test bus.
class TrayHostIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (qgetenv("DISPLAY").isEmpty()) GTEST_SKIP() << "needs the test desktop (tools/with-desktop.sh)";
        watcher_.emplace();
        ASSERT_TRUE(watcher_->registered());
        auto& settings = foundation::UserDefaults::standard();
        settings.set("isOnboardingComplete", true);
        settings.set("selectedSTTEngine", "whisper");  // no model file: the background load ends at once
        app_.emplace();
        app_->start();
        ASSERT_TRUE(app_->hasTray()) << "the tray host on the test bus was not found";
    }

    std::optional<testing::FakeStatusNotifierWatcher> watcher_;
    std::optional<MurmlyApp> app_;  // ends before the watcher
};

TEST_F(TrayHostIntegrationTest, APanelSeesTheIconAndItsMenuRecordsOpensTheWindowsAndQuits) {
    MurmlyApp& app = *app_;
    testing::FakeStatusNotifierWatcher& watcher = *watcher_;
    // A model file where the manager looks: recording is offered (the engine fails to load it later).
    const auto model = app.modelManager().modelsDirectory() / (STTModel::whisperLargeV3Turbo().id + ".bin");
    std::ofstream(model) << "not a real model";
    app.modelManager().refreshDownloadState();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher.items().isEmpty(); }, 10000)) << "the item never registered";
    TrayHost host(watcher.items().first());
    EXPECT_EQ(host.property("Status").toString(), "Active");
    // The panel draws the symbolic name in its own text colour; the picture is the fallback.
    EXPECT_EQ(host.property("IconName").toString(), "murmly-symbolic");
    const QImage idleIcon = host.iconPixels();
    EXPECT_FALSE(idleIcon.isNull());

    auto entries = host.menu();
    for (const char* label : {"Start Recording", "History\u2026", "Settings\u2026", "Quit Murmly"}) {
        EXPECT_TRUE(entries.contains(label)) << label;
    }

    // Start Recording: the microphone runs, the icon and the entry change.
    host.click(entries["Start Recording"]);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.appState().recordingState() == RecordingState::recording; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.menu().contains("Stop Recording"); }, 5000));
    EXPECT_NE(host.iconPixels(), idleIcon);
    host.click(host.menu()["Stop Recording"]);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.appState().recordingState() != RecordingState::recording; }, 10000));

    host.click(entries["History\u2026"]);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.appDelegate().historyWindow() && app.appDelegate().historyWindow()->isVisible(); }, 5000));
    host.click(entries["Settings\u2026"]);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.appDelegate().settingsWindow() && app.appDelegate().settingsWindow()->isVisible(); }, 5000));

    // Quit: the application's quit runs (it ends the event loop of a running application).
    QAction* quit = nullptr;
    for (QAction* action : app.trayMenu()->actions()) {
        if (action->text() == "Quit Murmly") quit = action;
    }
    ASSERT_NE(quit, nullptr);
    QSignalSpy quitting(quit, &QAction::triggered);
    host.click(entries["Quit Murmly"]);
    EXPECT_TRUE(!quitting.isEmpty() || quitting.wait(5000));
    // Let the transcription of the short recording end before the application goes.
    QTest::qWaitFor([&] { return app.appState().recordingState() == RecordingState::idle; }, 20000);
    std::filesystem::remove(model);
}

// A status-notifier panel that finds no icon by the symbolic name (Sway's bar) draws the pictures
// as they are, on its own colour, which the application cannot know: each picture offered must
// stand out on a black bar (Sway's default) and on a light one alike.
TEST_F(TrayHostIntegrationTest, TheIconsPicturesShowOnBlackAndOnLightBars) {
    testing::FakeStatusNotifierWatcher& watcher = *watcher_;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher.items().isEmpty(); }, 10000)) << "the item never registered";
    TrayHost host(watcher.items().first());
    QTest::qWait(3500);  // past the icon's last look at the panel
    const std::vector<QImage> images = host.iconImages();
    ASSERT_FALSE(images.empty());
    for (const QImage& image : images) {
        int covered = 0;  // the pixels the picture draws on
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) covered += qAlpha(image.pixel(x, y)) >= 128;
        }
        ASSERT_GT(covered, 0) << image.width();
        for (const QColor bar : {QColor("#000000"), QColor("#222222"), QColor("#dddddd"), QColor("#ffffff")}) {
            QImage shown(image.size(), QImage::Format_RGB32);
            shown.fill(bar);
            QPainter(&shown).drawImage(0, 0, image);
            if (const QByteArray dir = qgetenv("MURMLY_SCREENSHOT_DIR"); !dir.isEmpty()) {
                shown.scaled(shown.size() * 4).save(QDir(QString::fromLocal8Bit(dir))
                    .filePath(QString("tray-item-%1-on-%2.png").arg(image.width()).arg(bar.name().mid(1))));
            }
            int visible = 0;  // pixels standing out from the bar at least 3:1, as a symbol must
            for (int y = 0; y < shown.height(); ++y) {
                for (int x = 0; x < shown.width(); ++x) visible += Color::contrastRatio(shown.pixelColor(x, y), bar) >= 3.0;
            }
            EXPECT_GE(visible, covered / 4) << image.width() << " px on " << bar.name().toStdString();
        }
    }
}

// The popup the tray icon opens is no task of its own: a panel's task list and a pager leave it
// out (the states they read on the window).
TEST_F(TrayHostIntegrationTest, TheTrayPopupStaysOutOfTaskLists) {
    MurmlyApp& app = *app_;
    for (int showing = 0; showing < 2; ++showing) {  // a window hidden and shown again keeps them
        app.showMenuBarWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.menuBarView()));
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, static_cast<::Window>(app.menuBarView().winId()),
                           XInternAtom(display, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format, &count,
                           &after, &data);
        std::vector<std::string> states;
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(display, reinterpret_cast<Atom*>(data)[i]);
            states.emplace_back(name);
            XFree(name);
        }
        if (data) XFree(data);
        XCloseDisplay(display);
        EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_SKIP_TASKBAR"), states.end()) << showing;
        EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_SKIP_PAGER"), states.end()) << showing;
        app.menuBarView().hide();
        // Withdrawn on the X server before it is shown again.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            Display* display = XOpenDisplay(nullptr);
            if (!display) return false;
            XWindowAttributes attributes{};
            const bool shown = XGetWindowAttributes(display, static_cast<::Window>(app.menuBarView().winId()), &attributes) &&
                               attributes.map_state != IsUnmapped;
            XCloseDisplay(display);
            return !shown;
        }, 10000)) << "the window stayed on the screen";
    }
}

}  // namespace
}  // namespace murmly
