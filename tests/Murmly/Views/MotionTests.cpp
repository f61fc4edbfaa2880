#include "Murmly/Views/Settings/SettingsCard.hpp"
#include "Murmly/Views/StatusPill/StatusBarView.hpp"
#include "Murmly/Views/Widgets/Motion.hpp"
#include "Murmly/Views/Widgets/WaveformVisualizerView.hpp"
#include "Murmly/Views/Widgets/PillButtonPainter.hpp"
#include "Murmly/Views/Widgets/WarmPillButtonStyle.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>

namespace murmly {
namespace {

// Animations run in real time here; every other view test reads their end states at once.
class MotionTest : public ::testing::Test {
protected:
    void SetUp() override { Motion::setInstant(false); }
    void TearDown() override { Motion::setInstant(true); }
};

TEST_F(MotionTest, AValueGlidesToItsTargetOverItsDurationOrJumpsWhenInstant) {
    int steps = 0;
    Motion motion(0, Motion::hover, QEasingCurve::OutCubic, [&] { ++steps; }, nullptr);
    QElapsedTimer clock;
    clock.start();
    motion.animateTo(1);
    EXPECT_TRUE(motion.isRunning());
    EXPECT_LT(motion.value(), 1.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !motion.isRunning(); }, 10000));
    EXPECT_GE(clock.elapsed(), Motion::hover - 20);
    EXPECT_EQ(motion.value(), 1.0);
    EXPECT_GT(steps, 2);  // drawn along the way, not only at the end

    Motion::setInstant(true);
    motion.animateTo(0);
    EXPECT_FALSE(motion.isRunning());
    EXPECT_EQ(motion.value(), 0.0);
}

TEST_F(MotionTest, APillEasesIntoItsHoverAndPressedLooks) {
    QPushButton button("Continue");
    WarmPillButtonStyle::apply(&button);
    button.show();
    auto* painter = button.findChild<PillButtonPainter*>();
    ASSERT_NE(painter, nullptr);
    QEvent enter(QEvent::HoverEnter);
    QCoreApplication::sendEvent(&button, &enter);
    EXPECT_LT(painter->hoverAmount(), 1.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return painter->hoverAmount() == 1.0; }, 10000));
    emit button.pressed();
    EXPECT_LT(painter->pressAmount(), 1.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return painter->pressAmount() == 1.0; }, 10000));
    button.repaint();  // a paint between looks must work as well as at rest
    QEvent leave(QEvent::HoverLeave);
    QCoreApplication::sendEvent(&button, &leave);
    emit button.released();
    button.repaint();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return painter->hoverAmount() == 0.0 && painter->pressAmount() == 0.0; }, 10000));
}

TEST_F(MotionTest, TheStatusPillsConnectorFillsAsTheStageBeforeItCompletes) {
    StatusBarView pill(RecordingState::recording, 0, false, [] {});
    EXPECT_EQ(pill.connectorFillAmount(1), 0.0);
    pill.setRecordingState(RecordingState::transcribing);
    EXPECT_TRUE(pill.connectorFilled(1));  // the state at once
    EXPECT_LT(pill.connectorFillAmount(1), 1.0);  // the colour over 0.3 s
    ASSERT_TRUE(QTest::qWaitFor([&] { return pill.connectorFillAmount(1) == 1.0; }, 10000));
}

TEST_F(MotionTest, ACardsSelectionIsDrawnInBetweenWhileItChanges) {
    SettingsCard card;
    card.resize(200, 60);
    const auto shot = [&] { return card.grab().toImage().pixel(100, 30); };
    const QRgb rest = shot();
    QElapsedTimer clock;
    clock.start();
    card.setSelected(true);
    EXPECT_TRUE(card.isSelected());
    QTest::qWait(40);
    const QRgb between = shot();
    const bool early = clock.elapsed() < 110;  // a loaded machine may have let the glide end
    // The glide over.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto motions = card.findChildren<Motion*>();
        return std::none_of(motions.begin(), motions.end(), [](const Motion* motion) { return motion->isRunning(); });
    }, 5000));
    const QRgb selected = shot();
    EXPECT_NE(rest, selected);
    if (early) EXPECT_NE(between, selected);  // on its way, not there at once
}

TEST_F(MotionTest, TheWaveformFadesOutAndThePillShrinksWithIt) {
    StatusBarView pill(RecordingState::recording, 0, false, [] {});
    const QSize recording = pill.size();
    int resizes = 0;
    QObject::connect(&pill, &StatusBarView::resized, [&] { ++resizes; });
    pill.setRecordingState(RecordingState::transcribing);
    EXPECT_FALSE(pill.waveform()->isHidden());  // on its way out
    ASSERT_TRUE(QTest::qWaitFor([&] { return pill.waveform()->isHidden(); }, 10000));
    EXPECT_LT(pill.size().height(), recording.height());
    EXPECT_GT(resizes, 1);  // the panel followed along the way
    EXPECT_EQ(pill.waveform()->graphicsEffect(), nullptr);
}

TEST_F(MotionTest, ThePulseStartsAfreshWithEachStage) {
    StatusBarView pill(RecordingState::recording, 0, true, [] {});
    // A ring younger than the time since just before the change began with the change: a new
    // ring from its resting values (the old one is older by far, whatever the machine's load).
    const auto restartsWith = [&](RecordingState state) {
        QElapsedTimer since;
        since.start();
        pill.setRecordingState(state);
        const qint64 age = pill.pulseAgeMs();
        return age >= 0 && age <= since.elapsed();
    };
    QTest::qWait(200);
    EXPECT_GE(pill.pulseAgeMs(), 150);
    EXPECT_TRUE(restartsWith(RecordingState::transcribing));
    QTest::qWait(200);
    EXPECT_TRUE(restartsWith(RecordingState::enhancing));
}

}  // namespace
}  // namespace murmly
