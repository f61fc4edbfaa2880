// The tray icon as an XEmbed tray shows it (Xfce, tint2 and other panels without status-notifier
// support): on a dark and on a light panel, a screenshot of the panel must show the idle icon in
// clear contrast to the panel. Each test runs in a process of its own (Qt decides once per process
// which tray there is).
#include "Murmly/App/TrayIcon.hpp"
#include "Murmly/MurmlyApp.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Murmly/Views/Widgets/Color.hpp"

#include <QDir>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

// Last: Xlib's macros (CursorShape and others) would break the Qt headers above.
#include "FakeXEmbedPanel.hpp"

namespace murmly {
namespace {

// Pixels of the panel's screenshot that stand out from the panel at least 3:1, as a symbol must.
int visiblePixels(const QImage& shot, const QColor& panel) {
    int count = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            if (Color::contrastRatio(shot.pixelColor(x, y), panel) >= 3.0) ++count;
        }
    }
    return count;
}

void expectTheIconVisibleOn(const QColor& background, const QString& name) {
    if (qgetenv("DISPLAY").isEmpty()) GTEST_SKIP() << "needs the test desktop (tools/with-desktop.sh)";
    testing::FakeXEmbedPanel panel(background);
    ASSERT_TRUE(panel.ready()) << "another program holds the tray selection";
    auto& settings = foundation::UserDefaults::standard();
    settings.set("isOnboardingComplete", true);
    settings.set("selectedSTTEngine", "whisper");  // no model file: the background load ends at once

    MurmlyApp app;
    app.start();
    ASSERT_TRUE(app.hasTray()) << "the XEmbed tray was not found";
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.docked() > 0; }, 10000)) << "the icon never docked";
    QTest::qWait(3500);  // past the icon's last look at the panel around it
    const QImage shot = TrayIcon::grabScreen(panel.geometry());
    ASSERT_FALSE(shot.isNull());
    if (const QByteArray dir = qgetenv("MURMLY_SCREENSHOT_DIR"); !dir.isEmpty()) {
        shot.scaled(shot.size() * 4).save(QDir(QString::fromLocal8Bit(dir)).filePath("tray-" + name + ".png"));
    }
    // The waveform's bars: a few dozen pixels at 24 px.
    EXPECT_GE(visiblePixels(shot, background), 30) << name.toStdString();
}

TEST(XEmbedTrayIntegrationTest, TheIdleIconIsVisibleOnADarkPanel) { expectTheIconVisibleOn(QColor("#1f1f1f"), "dark"); }

TEST(XEmbedTrayIntegrationTest, TheIdleIconIsVisibleOnALightPanel) { expectTheIconVisibleOn(QColor("#ececec"), "light"); }

}  // namespace
}  // namespace murmly
