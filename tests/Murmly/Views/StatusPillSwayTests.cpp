// The status pill on the Sway desktop (tools/with-desktop.sh --desktop=sway) given a second
// output by the test: it shows on the output of the window the user works in, read back from the
// X server. Qt draws on Sway's XWayland here (TiledLayoutSwayTests.cpp chooses xcb for this
// program). The suite runs once more with Qt scaling its screens by 2 (CMakeLists.txt), as on a
// desktop at 200 %: the X server's coordinates are device pixels then, Qt's screens device-
// independent ones. Skipped outside the Sway desktop.
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/AudioBufferManager.hpp"
#include "Murmly/Pipeline/AudioCaptureService.hpp"
#include "Murmly/Views/StatusPill/StatusBarPanel.hpp"
#include "Platform/Input/FocusedWindow.hpp"
#include "tests/support/ShownGeometry.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace murmly {
namespace {

bool swaymsg(const QStringList& command) {
    QProcess process;
    process.start("swaymsg", command);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QJsonValue swayReply(const QString& type) {
    QProcess process;
    process.start("swaymsg", {"-r", "-t", type});
    if (!process.waitForFinished(10000) || process.exitCode() != 0) return {};
    const QJsonDocument reply = QJsonDocument::fromJson(process.readAllStandardOutput());
    return reply.isArray() ? QJsonValue(reply.array()) : QJsonValue(reply.object());
}

// Whether Sway's focus is on the window of that Wayland application id.
bool swayFocuses(const QString& appId) {
    const std::function<bool(const QJsonObject&)> search = [&](const QJsonObject& node) {
        if (node["focused"].toBool() && node["app_id"].toString() == appId) return true;
        for (const auto& key : {"nodes", "floating_nodes"}) {
            for (const auto& child : node[key].toArray()) {
                if (search(child.toObject())) return true;
            }
        }
        return false;
    };
    return search(swayReply("get_tree").toObject());
}

// Both outputs as the X server sees them (device pixels), side by side.
struct Output {
    const char* name;
    QRect rect;
};
constexpr QSize outputSize(1280, 800);
const Output firstOutput{"HEADLESS-1", QRect(QPoint(0, 0), outputSize)};

class StatusPillSway : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("SWAYSOCK") || QGuiApplication::platformName() != "xcb") {
            GTEST_SKIP() << "needs the Sway test desktop (tools/with-desktop.sh --desktop=sway)";
        }
        // Sway numbers each new headless output on, and keeps a disabled one: a test that ran
        // before in this desktop left one to enable again.
        const auto another = [] {
            for (const auto& output : swayReply("get_outputs").toArray()) {
                const QString name = output.toObject()["name"].toString();
                if (name != firstOutput.name) return name;
            }
            return QString();
        };
        QString name = another();
        if (name.isEmpty()) {
            ASSERT_TRUE(swaymsg({"create_output"}));
            name = another();
        }
        ASSERT_FALSE(name.isEmpty());
        secondName_ = name.toStdString();
        second_ = {secondName_.c_str(), QRect(QPoint(outputSize.width(), 0), outputSize)};
        ASSERT_TRUE(swaymsg({"output", name, "enable", "resolution", "1280x800", "position", "1280", "0"}));
        ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::screens().size() == 2; }, 10000));
    }
    void TearDown() override {
        for (auto& program : programs_) {
            program->kill();
            program->waitForFinished(3000);
        }
        if (!secondName_.empty()) swaymsg({"output", QString::fromStdString(secondName_), "disable"});
    }

    // Starts a program that is ended with the test.
    void start(const QString& program, const QStringList& arguments) {
        programs_.push_back(std::make_unique<QProcess>());
        programs_.back()->start(program, arguments);
    }

    // Qt's screen of the output: Qt keeps each screen's top-left where the X server has it.
    static QScreen* screenOf(const Output& output) {
        for (QScreen* screen : QGuiApplication::screens()) {
            if (screen->geometry().topLeft() == output.rect.topLeft()) return screen;
        }
        return nullptr;
    }

    // Over a native Wayland window XWayland sees no pointer and keeps the place where it saw one
    // last, and the headless seat has no pointer of its own: the place is set on the X server.
    static void putPointerOn(const Output& output) {
        QScreen* screen = screenOf(output);
        ASSERT_NE(screen, nullptr);
        QCursor::setPos(screen, screen->geometry().center());
        ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::screenAt(QCursor::pos()) == screen; }, 5000));
    }

    // The recording pill, and a notice shown on its own (a dictation that ended while the pill was
    // hidden), both at the top centre of the output.
    void expectPillAndNoticeOn(const Output& output) {
        const auto onTheOutput = [&](const StatusBarPanel& pill) {
            const auto shown = testing::shownGeometry(pill);
            // The recording pill's window reaches above the screen by its shadow's margin.
            return shown && shown->width() > 0 && output.rect.contains(shown->center()) &&
                   std::abs(shown->center().x() - output.rect.center().x()) <= 2 &&
                   shown->top() < output.rect.top() + output.rect.height() / 8;
        };
        const auto where = [](const StatusBarPanel& pill) {
            const auto shown = testing::shownGeometry(pill).value_or(QRect());
            return QString("%1,%2 %3x%4").arg(shown.x()).arg(shown.y()).arg(shown.width()).arg(shown.height()).toStdString();
        };
        AppState state;
        AudioCaptureService capture(std::make_unique<AudioBufferManager>(1.0));
        StatusBarPanel pill;
        state.setRecordingState(RecordingState::recording);
        pill.show(state, capture, false, {});
        EXPECT_TRUE(QTest::qWaitFor([&] { return onTheOutput(pill); }, 5000)) << "the pill is at " << where(pill);
        StatusBarPanel notice;
        notice.showNotice("Copied \u2014 press Ctrl+V", 5);
        EXPECT_TRUE(QTest::qWaitFor([&] { return onTheOutput(notice); }, 5000)) << "the notice is at " << where(notice);
        state.setRecordingState(RecordingState::idle);
    }

    Output second_{};
    std::string secondName_;
    std::vector<std::unique_ptr<QProcess>> programs_;
};

// Two outputs side by side: an X11 window focused on either one gets the recording pill and the
// notice that replaces it on its own output, also while the pointer is on the other one.
TEST_F(StatusPillSway, ThePillShowsOnTheOutputOfTheFocusedWindow) {
    for (const auto& [output, other] : {std::pair{second_, firstOutput}, std::pair{firstOutput, second_}}) {
        SCOPED_TRACE(output.name);
        ASSERT_NO_FATAL_FAILURE(putPointerOn(other));
        ASSERT_TRUE(swaymsg({"focus", "output", output.name}));
        const QString windowClass = QString("murmly-pill-%1").arg(output.name);
        start("xterm", {"-class", windowClass});
        ASSERT_TRUE(QTest::qWaitFor([&] {
            const auto focused = input::FocusedWindow::query();
            return focused && focused->className == windowClass.toStdString() &&
                   output.rect.contains(QPoint(focused->x, focused->y));
        }, 10000)) << "the window did not open on " << output.name;
        expectPillAndNoticeOn(output);
    }
}

// No X11 window has the focus (a native Wayland window has it, or nothing has): the pill shows
// where the X server has the pointer, on another output than the focus and the primary screen.
TEST_F(StatusPillSway, WithoutAFocusedX11WindowThePillShowsWhereThePointerIs) {
    struct Case {
        const char* what;
        bool nativeWindow;
    };
    ASSERT_NE(screenOf(second_), QGuiApplication::primaryScreen());
    for (const Case& row : {Case{"a native window focused", true}, Case{"nothing focused", false}}) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(swaymsg({"focus", "output", firstOutput.name}));
        if (row.nativeWindow) {
            start("foot", {"--app-id", "murmly-pill-native"});
            ASSERT_TRUE(QTest::qWaitFor([] { return swayFocuses("murmly-pill-native"); }, 10000));
        }
        ASSERT_TRUE(QTest::qWaitFor([] { return !input::FocusedWindow::query(); }, 5000));
        ASSERT_NO_FATAL_FAILURE(putPointerOn(second_));
        expectPillAndNoticeOn(second_);
        for (auto& program : programs_) {
            program->kill();
            program->waitForFinished(3000);
        }
    }
}

}  // namespace
}  // namespace murmly
