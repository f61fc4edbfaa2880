// Murmly's windows as Sway shows them (tools/with-desktop.sh --desktop=sway): real X11 windows
// through XWayland, their size and place set by the compositor, read back from the X server.
// With MURMLY_SCREENSHOT_DIR set, the screen is saved there (grim), light and dark.
// Skipped outside the Sway desktop.
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/AudioBufferManager.hpp"
#include "Murmly/Pipeline/AudioCaptureService.hpp"
#include "Murmly/Pipeline/HistoryService.hpp"
#include "Murmly/Views/History/HistoryView.hpp"
#include "Murmly/Views/StatusPill/StatusBarPanel.hpp"
#include "Murmly/Views/Widgets/Appearance.hpp"
#include "ViewTestSupport.hpp"
#include "tests/support/ShownGeometry.hpp"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListView>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace murmly {
namespace {

// On Sway the windows are real ones on its XWayland (the suite is drawn offscreen elsewhere).
[[maybe_unused]] const bool onSwaysDisplay = [] {
    if (std::getenv("SWAYSOCK")) ::setenv("QT_QPA_PLATFORM", "xcb", 0);
    return true;
}();

// The screen as Sway shows it (grim), with MURMLY_SCREENSHOT_DIR set.
void saveShot(const QString& name) {
    const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR");
    if (!dir) return;
    QProcess grim;
    grim.start("grim", {QDir(dir).filePath(name)});
    grim.waitForFinished(10000);
}

// The windows of X11 class `windowClass` in Sway's tree, which it has mapped and tiled.
int swayWindowsOfClass(const QString& windowClass) {
    QProcess swaymsg;
    swaymsg.start("swaymsg", {"-t", "get_tree", "--raw"});
    if (!swaymsg.waitForFinished(10000)) return 0;
    std::function<int(const QJsonObject&)> count = [&](const QJsonObject& node) {
        int found = node.value("window_properties").toObject().value("class").toString() == windowClass ? 1 : 0;
        for (const char* children : {"nodes", "floating_nodes"}) {
            for (const auto& child : node.value(children).toArray()) found += count(child.toObject());
        }
        return found;
    };
    return count(QJsonDocument::fromJson(swaymsg.readAllStandardOutput()).object());
}

class TiledLayoutSway : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("SWAYSOCK") || QGuiApplication::platformName() != "xcb") {
            GTEST_SKIP() << "needs the Sway test desktop (tools/with-desktop.sh --desktop=sway)";
        }
    }
    void TearDown() override {
        for (auto& window : others_) {
            window->kill();
            window->waitForFinished(3000);
        }
        Appearance::apply(Appearance::Scheme::light);
    }
    // Other windows beside Murmly's in the workspace, each a tile of its own.
    void openOtherWindows(int count) {
        for (int i = 0; i < count; ++i) {
            others_.push_back(std::make_unique<QProcess>());
            others_.back()->start("xterm", {"-class", "murmly-tile-filler"});
            ASSERT_TRUE(others_.back()->waitForStarted());
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return swayWindowsOfClass("murmly-tile-filler") == count; }, 20000))
            << "Sway did not tile the other windows";
    }

    std::vector<std::unique_ptr<QProcess>> others_;
};

// One of three or four columns on the 1280-pixel screen: the History window is some 426 or 320
// pixels wide whatever its minimum, and every part of a record's detail shows inside it.
class TiledHistorySway : public TiledLayoutSway, public ::testing::WithParamInterface<int> {};

TEST_P(TiledHistorySway, ShowsTheWholeDetail) {
    const int columns = GetParam();
    openOtherWindows(columns - 1);
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        Appearance::apply(dark ? Appearance::Scheme::dark : Appearance::Scheme::light);
        test::TemporaryHistoryStore store;
        store.add("um so the raw words of a longer dictation", std::string("The enhanced words."), 5, 2.04, 0.456);
        HistoryService history;
        history.setModelContext(&store.context());
        {
            HistoryView view(history);
            view.setWindowTitle("History");
            view.show();
            view.listView()->setCurrentIndex(view.listView()->model()->index(0, 0));
            ASSERT_TRUE(QTest::qWaitFor([&] {
                const auto shown = testing::shownGeometry(view);
                return shown && shown->width() < 500 && view.width() == shown->width();
            }, 10000)) << "not tiled as a third of the screen";
            const std::vector<const char*> parts{"rawCopyButton", "enhancedCopyButton", "timestamp", "metadata_Transcription"};
            const auto shownWhole = [&](const QWidget* part) {
                return part && part->isVisible() && view.rect().contains(QRect(part->mapTo(&view, QPoint()), part->size()));
            };
            // The detail laid out at the tile's width.
            QTest::qWaitFor([&] {
                return std::all_of(parts.begin(), parts.end(), [&](const char* name) {
                    return shownWhole(view.detailColumn()->findChild<QWidget*>(name));
                });
            }, 5000);
            const QRect window = view.rect();
            for (const char* name : parts) {
                const auto* part = view.detailColumn()->findChild<QWidget*>(name);
                ASSERT_NE(part, nullptr) << name;
                const QRect shown(part->mapTo(&view, QPoint()), part->size());
                EXPECT_TRUE(part->isVisible() && window.contains(shown))
                    << name << " at " << shown.x() << ".." << shown.right() << " in a window " << window.width() << " wide";
            }
            EXPECT_LE(window.width(), QGuiApplication::primaryScreen()->geometry().width() / columns + 2)
                << "not tiled as one of " << columns << " columns";
            saveShot(QString("history-tile-sway-%1-%2.png").arg(columns).arg(dark ? "dark" : "light"));
        }
        history.setModelContext(nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Columns, TiledHistorySway, ::testing::Values(3, 4));

// The "Copied" notice that takes the recording pill's place: the X server shows it whole, at its
// own size, below the top of the screen, also while the replaced view is still changing.
TEST_F(TiledLayoutSway, TheCopiedNoticeShowsWholeAtTheTopOfTheScreen) {
    AppState state;
    AudioCaptureService capture(std::make_unique<AudioBufferManager>(1.0));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        StatusBarPanel panel;
        state.setRecordingState(RecordingState::recording);
        panel.show(state, capture, false, {});
        ASSERT_TRUE(QTest::qWaitFor([&] {
            const auto shown = testing::shownGeometry(panel);
            return shown && shown->size() == panel.size() && panel.windowOpacity() == 1.0;
        }, 10000)) << "the recording pill was not shown";
        state.setRecordingState(RecordingState::pasting);
        panel.showNotice("Copied \u2014 press Ctrl+V (Ctrl+Shift+V in a terminal)", 5.0);
        state.setRecordingState(RecordingState::idle);
        const auto* notice = panel.findChild<QLabel*>("pillNotice");
        ASSERT_NE(notice, nullptr);
        const int top = QGuiApplication::primaryScreen()->availableGeometry().top() + StatusBarPanel::topMargin;
        // The X server shows the notice in the pill's place.
        QTest::qWaitFor([&] {
            const auto shown = testing::shownGeometry(panel);
            return shown && shown->size() == notice->sizeHint() && shown->top() == top;
        }, 10000);
        const auto shown = testing::shownGeometry(panel);
        ASSERT_TRUE(shown.has_value());
        EXPECT_EQ(shown->size(), notice->sizeHint());
        EXPECT_EQ(shown->top(), top);
        if (round == 0) saveShot("copied-notice-sway.png");
    }
}

}  // namespace
}  // namespace murmly
