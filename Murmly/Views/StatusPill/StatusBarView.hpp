#pragma once

#include "Murmly/Core/RecordingState.hpp"

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>
#include <string_view>
#include <vector>

namespace murmly {

class Motion;

class WaveformVisualizerView;

// The content of the floating status pill: the stages of one dictation as round chips joined by
// short lines (pending, active with a pulsing ring, or completed with a check mark), a live
// waveform of the microphone level while recording, and a tap on the pill that stops the recording.
class StatusBarView : public QWidget {
    Q_OBJECT

public:
    enum class Stage { record, transcribe, enhance, paste };
    enum class StageStatus { pending, active, completed, failed };

    static std::string_view label(Stage stage);
    static std::string_view symbolName(Stage stage);
    // The state in which the stage is the active one.
    static RecordingState ownState(Stage stage);
    // Every stage is completed in idle; otherwise a stage is active in its own state, completed
    // in a later state and pending in an earlier one, whichever stages are shown.
    static StageStatus status(Stage stage, RecordingState state);

    // Around the pill, room for its shadow (the pill's window has no shadow of its own).
    static constexpr int shadowMargin = 16;
    static constexpr int chipDiameter = 26;
    static constexpr int connectorWidth = 24;
    static constexpr int connectorPadding = 4;
    static constexpr int waveformWidth = 200;

    StatusBarView(RecordingState recordingState, float audioLevel, bool showEnhanceStage,
                  std::function<void()> onStop, QWidget* parent = nullptr);

    RecordingState recordingState() const noexcept { return recordingState_; }
    void setRecordingState(RecordingState state);
    float audioLevel() const noexcept { return audioLevel_; }
    void setAudioLevel(float level);
    bool showEnhanceStage() const noexcept { return showEnhanceStage_; }

    // record, transcribe, [enhance], paste.
    std::vector<Stage> stages() const;
    // As the static form, except after markFailed(): the stage that failed shows as failed, and
    // once the dictation is over the stages it never reached stay pending instead of ticked.
    StageStatus status(Stage stage) const;
    // Marks the stage active now as failed; it keeps that look for the rest of this showing.
    void markFailed();
    // Whether the connector before stages()[index] (index 1 and up) is drawn in the accent colour:
    // when the stage before it is completed.
    bool connectorFilled(std::size_t index) const;
    // How far that connector's colour has come to the accent (0 to 1), as it is drawn now.
    double connectorFillAmount(std::size_t index) const;
    // How long the active chip's ring has pulsed, in milliseconds; -1 before any.
    qint64 pulseAgeMs() const { return pulseClock_.isValid() ? pulseClock_.elapsed() : -1; }
    // Shown only while recording.
    WaveformVisualizerView* waveform() const { return waveform_; }
    // The pill itself, inside the shadow margin.
    QRectF pillRect() const;

    QSize sizeHint() const override;


signals:
    // The pill's size changed while the waveform comes or goes (0.25 s): the panel follows.
    void resized();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    int stageColumnWidth(Stage stage) const;
    int rowWidth() const;
    void paintChip(QPainter& painter, const QPointF& centre, Stage stage) const;
    void updatePulse();
    // Starts the glide of every connector and chip whose look changed: connectors ease in and
    // out over 0.3 s, a chip's new symbol springs in over 0.35 s.
    void updateMotion();
    void layOutWaveform();

    RecordingState recordingState_;
    // The latest state this showing went through, and the stages marked failed (bit per stage).
    RecordingState furthestState_;
    unsigned failedStages_ = 0;
    float audioLevel_;
    bool showEnhanceStage_;
    std::function<void()> onStop_;
    WaveformVisualizerView* waveform_;
    bool pressed_ = false;
    // The ring of the active stage swings between its resting and its pulsed size and opacity.
    QTimer pulse_;
    Motion* connectorFill_[4] = {};
    Motion* chipEntrance_[4] = {};
    int shownStatus_[4] = {-1, -1, -1, -1};
    int pulsingStage_ = -1;
    // How far the waveform is shown (0 to 1): it enters and leaves with a fade and the pill grows
    // and shrinks with it.
    Motion* waveformShown_ = nullptr;
    QElapsedTimer pulseClock_;
};

}  // namespace murmly
