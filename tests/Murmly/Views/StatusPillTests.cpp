#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/AudioBufferManager.hpp"
#include "Murmly/Pipeline/AudioCaptureService.hpp"
#include "Murmly/Views/StatusPill/StatusBarPanel.hpp"
#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/Views/Widgets/SelectableCardStyle.hpp"
#include "Murmly/Views/StatusPill/StatusBarView.hpp"
#include "Murmly/Views/Widgets/WarmOutlinePillButtonStyle.hpp"
#include "Murmly/Views/Widgets/WarmPillButtonStyle.hpp"
#include "Murmly/Views/Widgets/WarmSelectableCard.hpp"
#include "Murmly/Views/Widgets/WaveformVisualizerView.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace murmly {
namespace {

using Stage = StatusBarView::Stage;
using Status = StatusBarView::StageStatus;

TEST(StatusBarViewTest, EachStageFollowsTheStateWhateverStagesAreShown) {
    const Status P = Status::pending, A = Status::active, C = Status::completed;
    const std::vector<std::pair<RecordingState, std::array<Status, 4>>> table{
        {RecordingState::idle, {C, C, C, C}},         {RecordingState::recording, {A, P, P, P}},
        {RecordingState::transcribing, {C, A, P, P}}, {RecordingState::enhancing, {C, C, A, P}},
        {RecordingState::pasting, {C, C, C, A}}};
    for (const auto& [state, expected] : table) {
        for (int stage = 0; stage < 4; ++stage) {
            EXPECT_EQ(StatusBarView::status(static_cast<Stage>(stage), state), expected[stage])
                << toString(state) << " stage " << stage;
        }
    }
    // Without the enhance stage: three chips; in `enhancing` nothing is active and the connector
    // before "Paste" follows "Transcribe".
    StatusBarView view(RecordingState::enhancing, 0, false, {});
    EXPECT_EQ(view.stages(), (std::vector<Stage>{Stage::record, Stage::transcribe, Stage::paste}));
    EXPECT_FALSE(view.connectorFilled(0));
    EXPECT_TRUE(view.connectorFilled(2));
    EXPECT_EQ(StatusBarView::label(Stage::enhance), "Enhance");
    EXPECT_EQ(StatusBarView::symbolName(Stage::paste), "doc.on.clipboard.fill");
}

TEST(StatusBarViewTest, AFailedStepIsDrawnAsFailedAndStepsNeverReachedStayPending) {
    const Status P = Status::pending, C = Status::completed, F = Status::failed;
    struct Case {
        const char* what;
        std::vector<RecordingState> states;  // the states the dictation goes through after recording
        RecordingState failedIn;
        std::array<Status, 4> whileRunning;  // right after the failure is marked
        std::array<Status, 4> atTheEnd;      // back in idle
    };
    const std::vector<Case> cases{
        {"transcription fails", {RecordingState::transcribing}, RecordingState::transcribing, {C, F, P, P}, {C, F, P, P}},
        // The raw transcript is still pasted after a failed enhancement.
        {"enhancement fails", {RecordingState::transcribing, RecordingState::enhancing, RecordingState::pasting},
         RecordingState::enhancing, {C, C, F, P}, {C, C, F, C}},
        {"paste fails", {RecordingState::transcribing, RecordingState::pasting}, RecordingState::pasting,
         {C, C, C, F}, {C, C, C, F}},
    };
    for (const Case& c : cases) {
        StatusBarView view(RecordingState::recording, 0, true, {});
        std::array<Status, 4> running{};
        for (RecordingState state : c.states) {
            view.setRecordingState(state);
            if (state == c.failedIn) {
                view.markFailed();
                for (int stage = 0; stage < 4; ++stage) running[stage] = view.status(static_cast<Stage>(stage));
            }
        }
        view.setRecordingState(RecordingState::idle);
        for (int stage = 0; stage < 4; ++stage) {
            EXPECT_EQ(running[stage], c.whileRunning[stage]) << c.what << " stage " << stage;
            EXPECT_EQ(view.status(static_cast<Stage>(stage)), c.atTheEnd[stage]) << c.what << " stage " << stage;
        }
        EXPECT_FALSE(view.connectorFilled(view.stages().size() - 1) && c.atTheEnd[2] == F);
    }
    // Without a failure the end of a dictation still ticks every step.
    StatusBarView fine(RecordingState::recording, 0, true, {});
    fine.setRecordingState(RecordingState::transcribing);
    fine.setRecordingState(RecordingState::idle);
    for (int stage = 0; stage < 4; ++stage) EXPECT_EQ(fine.status(static_cast<Stage>(stage)), C);
}

TEST(StatusBarViewTest, ATapStopsOnlyARecordingAndTheWaveformShowsOnlyThen) {
    int stops = 0;
    StatusBarView view(RecordingState::recording, 0, true, [&] { ++stops; });
    view.show();
    EXPECT_FALSE(view.waveform()->isHidden());
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(2, 2));  // a transparent corner counts
    EXPECT_EQ(stops, 1);
    for (const auto state : {RecordingState::transcribing, RecordingState::enhancing, RecordingState::pasting,
                             RecordingState::idle}) {
        view.setRecordingState(state);
        QTest::mouseClick(&view, Qt::LeftButton, {}, view.rect().center());
        EXPECT_TRUE(view.waveform()->isHidden());
    }
    EXPECT_EQ(stops, 1);
}

TEST(WaveformVisualizerViewTest, BarsFollowTheEnvelopeAndTheLevel) {
    const auto& envelope = WaveformVisualizerView::envelope();
    EXPECT_NEAR(envelope[0], 0.082, 0.001);
    EXPECT_NEAR(envelope[11], 0.995, 0.001);
    EXPECT_DOUBLE_EQ(envelope[3], envelope[20]);

    WaveformVisualizerView quiet(0.0f, 3, 2, 24, nullptr);
    WaveformVisualizerView loud(1.0f, 3, 2, 24, nullptr);
    EXPECT_FLOAT_EQ(quiet.barOpacity(), 0.4f);
    EXPECT_FLOAT_EQ(loud.barOpacity(), 1.0f);
    EXPECT_DOUBLE_EQ(quiet.rowWidth(), 118);
    double quietMax = 0, loudMax = 0;
    for (double t = 0; t < 2.1; t += 0.01) {
        for (int i = 0; i < 24; ++i) {
            EXPECT_GE(quiet.barHeight(i, t), 2.0);
            quietMax = std::max(quietMax, quiet.barHeight(i, t));
            loudMax = std::max(loudMax, loud.barHeight(i, t));
        }
        EXPECT_LT(loud.barHeight(0, t), 2 + 22 * 0.083);
    }
    EXPECT_LE(quietMax, 2 + 22 * 0.05);
    EXPECT_NEAR(loudMax, 2 + 22 * 0.995, 0.05);
    EXPECT_DOUBLE_EQ(WaveformVisualizerView::referenceTime(std::chrono::system_clock::from_time_t(978307200)), 0.0);
}

TEST(StylesTest, PillAndCardLooksFollowTheirFlags) {
    const auto pressedHovered = WarmPillButtonStyle{true}.look(true);
    EXPECT_DOUBLE_EQ(pressedHovered.opacity, 0.85);
    EXPECT_DOUBLE_EQ(pressedHovered.scale, 0.97);
    EXPECT_DOUBLE_EQ(pressedHovered.shadowRadius, 8);
    EXPECT_DOUBLE_EQ(pressedHovered.verticalOffset, -1);
    EXPECT_EQ(Color::warmAccent(), QColor(74, 90, 60));
    // Selection wins over hover; an idle card still has its faint border.
    EXPECT_EQ((SelectableCardStyle{true, true}.look().fill), (SelectableCardStyle{true, false}.look().fill));
    EXPECT_EQ(SelectableCardStyle{}.look().fill.alpha(), 0);
    EXPECT_GT(SelectableCardStyle{}.look().borderColor.alpha(), 0);
}

// The warm palette's seven colours, the outline pill's and the warm card's looks in each state:
// one row per value, as the onboarding draws them.
TEST(StylesTest, ThePaletteTheOutlinePillAndTheWarmCardAreAsDrawn) {
    const auto rgba = [](const QColor& c) { return std::array<int, 4>{c.red(), c.green(), c.blue(), c.alpha()}; };
    const auto with = [](QColor c, double opacity) {
        c.setAlphaF(float(opacity));
        return c;
    };
    const WarmOutlinePillButtonStyle idle{false}, hovered{true};
    const WarmSelectableCard plain{false}, selected{true};
    struct Row {
        const char* what;
        QColor value, expected;
    };
    const std::vector<Row> rows{
        {"warmBackground", Color::warmBackground(), QColor(250, 247, 242)},
        {"warmSurface", Color::warmSurface(), QColor(237, 232, 223)},
        {"warmBorder", Color::warmBorder(), QColor(201, 191, 176)},
        {"warmSecondaryText", Color::warmSecondaryText(), QColor(113, 103, 90)},
        {"warmPrimaryText", Color::warmPrimaryText(), QColor(26, 23, 20)},
        {"warmAccent", Color::warmAccent(), QColor(74, 90, 60)},
        {"warmAccentSurface", Color::warmAccentSurface(), QColor(232, 235, 227)},
        {"outline pill, idle fill", idle.look(false).background, QColor(Qt::transparent)},
        {"outline pill, hovered fill", hovered.look(false).background, with(QColor(237, 232, 223), 0.5)},
        {"outline pill, label", idle.look(false).labelColor, QColor(26, 23, 20)},
        {"outline pill, border", hovered.look(true).borderColor, QColor(201, 191, 176)},
        {"warm card, fill", plain.look().fill, with(QColor(237, 232, 223), 0.6)},
        {"warm card, border", plain.look().borderColor, with(QColor(201, 191, 176), 0.5)},
        {"selected warm card, fill", selected.look().fill, QColor(232, 235, 227)},
        {"selected warm card, border", selected.look().borderColor, QColor(74, 90, 60)},
    };
    for (const Row& row : rows) {
        // Transparent is transparent whatever its colour channels say.
        if (row.expected.alpha() == 0) {
            EXPECT_EQ(row.value.alpha(), 0) << row.what;
        } else {
            EXPECT_EQ(rgba(row.value), rgba(row.expected)) << row.what;
        }
    }
    struct Number {
        const char* what;
        double value, expected;
    };
    for (const Number& n : std::vector<Number>{
             {"outline pill, border width", idle.look(false).borderWidth, 1.5},
             {"outline pill, opacity", idle.look(false).opacity, 1.0},
             {"outline pill, pressed opacity", hovered.look(true).opacity, 0.7},
             {"outline pill, padding left and right", WarmOutlinePillButtonStyle::horizontalPadding, 28},
             {"outline pill, padding top and bottom", WarmOutlinePillButtonStyle::verticalPadding, 10},
             {"warm card, border width", plain.look().borderWidth, 1},
             {"selected warm card, border width", selected.look().borderWidth, 2},
             {"warm card, padding", WarmSelectableCard::padding, 16},
             {"warm card, corner radius", WarmSelectableCard::cornerRadius, 12},
             {"warm card, selection time", WarmSelectableCard::animationMilliseconds, 150},
         }) {
        EXPECT_DOUBLE_EQ(n.value, n.expected) << n.what;
    }
}

TEST(StylesTest, ADisabledPillIsHalfOpaqueAndIgnoresHoverAndPress) {
    struct Case {
        bool hovering, pressed;
        double opacity, scale, verticalOffset, shadowRadius;
    };
    // Disabled, whatever the pointer does, the pill looks like an idle one at half opacity.
    for (const Case& c : std::vector<Case>{{false, false, 0.5, 1, 0, 4}, {true, false, 0.5, 1, 0, 4}, {true, true, 0.5, 1, 0, 4}}) {
        const auto look = WarmPillButtonStyle{c.hovering, false}.look(c.pressed);
        EXPECT_DOUBLE_EQ(look.opacity, c.opacity) << c.hovering << c.pressed;
        EXPECT_DOUBLE_EQ(look.scale, c.scale);
        EXPECT_DOUBLE_EQ(look.verticalOffset, c.verticalOffset);
        EXPECT_DOUBLE_EQ(look.shadowRadius, c.shadowRadius);
    }
    EXPECT_DOUBLE_EQ((WarmPillButtonStyle{false, true}.look(false).opacity), 1.0);
}

TEST(StatusBarPanelTest, TheDismissalWaitKeepsThePillOnScreenLongEnough) {
    EXPECT_DOUBLE_EQ(StatusBarPanel::dismissWait(1.0, 0.2), 1.0);
    EXPECT_DOUBLE_EQ(StatusBarPanel::dismissWait(0.3, 0.1), 0.7);
    EXPECT_DOUBLE_EQ(StatusBarPanel::dismissWait(0.3, std::nullopt), 0.5);
}

TEST(StatusBarPanelTest, AFadeOutCannotHideThePillOfANewRecording) {
    AppState state;
    AudioCaptureService capture(std::make_unique<AudioBufferManager>(1.0));
    StatusBarPanel panel;
    panel.show(state, capture, false, {});
    panel.dismiss(0.3);
    // A new recording starts while the old pill fades.
    panel.fadeOut();
    ASSERT_TRUE(panel.isFadingOut());
    state.setRecordingState(RecordingState::recording);
    panel.show(state, capture, false, {});
    EXPECT_FALSE(panel.hasPendingDismissal());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (panel.isFadingOut() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    // The new pill's fade-in ends, which is when the old fade's end would hide it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.windowOpacity() == 1.0; }, 5000)) << "the new pill did not fade in";
    EXPECT_TRUE(panel.isVisible());
    ASSERT_NE(panel.hostingView(), nullptr);
    EXPECT_EQ(panel.hostingView()->recordingState(), RecordingState::recording);
}

// The recording view a notice replaces goes only later, and may still change (the last state,
// its resizing): the panel keeps the notice's whole size, and the notice's own top edge, which
// has no shadow margin around it, sits inside the screen.
TEST(StatusBarPanelTest, ANoticeKeepsItsSizeAndPlaceWhileTheViewItReplacedStillChanges) {
    AppState state;
    AudioCaptureService capture(std::make_unique<AudioBufferManager>(1.0));
    StatusBarPanel panel;
    state.setRecordingState(RecordingState::recording);
    panel.show(state, capture, false, {});
    state.setRecordingState(RecordingState::pasting);
    const std::string text = "Copied \u2014 press Ctrl+V (Ctrl+Shift+V in a terminal)";
    panel.showNotice(text, 3.0);
    state.setRecordingState(RecordingState::idle);
    // The replaced view's last resizing, and its deletion: nothing changes the panel after it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.findChild<StatusBarView*>() == nullptr; }, 5000))
        << "the replaced view was not deleted";
    auto* notice = panel.findChild<QLabel*>("pillNotice");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(panel.noticeText().toStdString(), text);
    EXPECT_EQ(panel.size(), notice->sizeHint());
    EXPECT_EQ(panel.geometry().top(), QGuiApplication::primaryScreen()->availableGeometry().top() + StatusBarPanel::topMargin);
}

}  // namespace
}  // namespace murmly
