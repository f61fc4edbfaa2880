#include "Murmly/Views/StatusPill/StatusBarView.hpp"

#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/Views/Widgets/Motion.hpp"
#include "Murmly/Views/Widgets/SymbolIcon.hpp"
#include "Murmly/Views/Widgets/WaveformVisualizerView.hpp"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace murmly {
namespace {

constexpr int horizontalPadding = 20;
constexpr int verticalPadding = 12;
constexpr int rowToWaveform = 8;
constexpr int chipToLabel = 4;
constexpr double pulsePeriodSeconds = 0.8;

// How much of the window colour covers the pill.
constexpr double materialOpacity = 0.94;
constexpr double smallTextContrast = 7.0;

QFont labelFont(const QFont& base) {
    QFont font = base;
    font.setPixelSize(9);
    font.setWeight(QFont::Medium);
    return font;
}

// Ease-in-out between 0 and 1.
double easeInOut(double t) {
    return 0.5 - 0.5 * std::cos(t * M_PI);
}

// A small drawing for each symbol, white or grey, inside a 12-point box around `centre`.
void drawSymbol(QPainter& painter, std::string_view name, const QPointF& c, const QColor& color) {
    painter.save();
    painter.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    if (name == "checkmark") {
        QPainterPath path;
        path.moveTo(c + QPointF(-4, 0));
        path.lineTo(c + QPointF(-1.2, 3));
        path.lineTo(c + QPointF(4.2, -3.2));
        painter.setPen(QPen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(path);
    } else if (name == "mic.fill") {
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(c.x() - 2, c.y() - 5.5, 4, 7.5), 2, 2);
        painter.setBrush(Qt::NoBrush);
        painter.drawArc(QRectF(c.x() - 4, c.y() - 3, 8, 7), 180 * 16, 180 * 16);
        painter.drawLine(c + QPointF(0, 4), c + QPointF(0, 5.5));
    } else if (name == "text.bubble.fill") {
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(c.x() - 5, c.y() - 4.5, 10, 7.5), 2.5, 2.5);
        painter.drawLine(c + QPointF(-2.5, 3), c + QPointF(-3.5, 5.5));
    } else if (name == "doc.on.clipboard.fill") {
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(c.x() - 4, c.y() - 4.5, 8, 10), 1.5, 1.5);
        painter.setPen(QPen(color, 2));
        painter.drawLine(c + QPointF(-1.5, -5.5), c + QPointF(1.5, -5.5));
    } else {  // sparkles
        painter.setBrush(color);
        QPainterPath star;
        star.moveTo(c + QPointF(0, -5));
        star.quadTo(c + QPointF(0.6, -0.6), c + QPointF(5, 0));
        star.quadTo(c + QPointF(0.6, 0.6), c + QPointF(0, 5));
        star.quadTo(c + QPointF(-0.6, 0.6), c + QPointF(-5, 0));
        star.quadTo(c + QPointF(-0.6, -0.6), c + QPointF(0, -5));
        painter.drawPath(star);
    }
    painter.restore();
}

}  // namespace

std::string_view StatusBarView::label(Stage stage) {
    switch (stage) {
    case Stage::record: return "Record";
    case Stage::transcribe: return "Transcribe";
    case Stage::enhance: return "Enhance";
    case Stage::paste: return "Paste";
    }
    return "";
}

std::string_view StatusBarView::symbolName(Stage stage) {
    switch (stage) {
    case Stage::record: return "mic.fill";
    case Stage::transcribe: return "text.bubble.fill";
    case Stage::enhance: return "sparkles";
    case Stage::paste: return "doc.on.clipboard.fill";
    }
    return "";
}

RecordingState StatusBarView::ownState(Stage stage) {
    switch (stage) {
    case Stage::record: return RecordingState::recording;
    case Stage::transcribe: return RecordingState::transcribing;
    case Stage::enhance: return RecordingState::enhancing;
    case Stage::paste: return RecordingState::pasting;
    }
    return RecordingState::recording;
}

StatusBarView::StageStatus StatusBarView::status(Stage stage, RecordingState state) {
    if (state == RecordingState::idle) return StageStatus::completed;
    const RecordingState own = ownState(stage);
    if (state == own) return StageStatus::active;
    return static_cast<int>(state) > static_cast<int>(own) ? StageStatus::completed : StageStatus::pending;
}

StatusBarView::StatusBarView(RecordingState recordingState, float audioLevel, bool showEnhanceStage,
                             std::function<void()> onStop, QWidget* parent)
    : QWidget(parent), recordingState_(recordingState), furthestState_(recordingState), audioLevel_(audioLevel), showEnhanceStage_(showEnhanceStage),
      onStop_(std::move(onStop)),
      waveform_(new WaveformVisualizerView(audioLevel, 3, 2, 24, this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    pulse_.setInterval(33);
    connect(&pulse_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    waveform_->setFixedWidth(waveformWidth);
    waveformShown_ = new Motion(recordingState == RecordingState::recording ? 1 : 0, Motion::stateChange,
                                QEasingCurve::InOutQuad, [this] {
                                    layOutWaveform();
                                    updateGeometry();
                                    resize(sizeHint());
                                    update();
                                    emit resized();
                                },
                                this);
    for (int i = 0; i < 4; ++i) {
        connectorFill_[i] = new Motion(0, Motion::connector, QEasingCurve::InOutQuad, [this] { update(); }, this);
        chipEntrance_[i] = new Motion(1, Motion::chip, QEasingCurve::OutBack, [this] { update(); }, this);
    }
    layOutWaveform();
    updatePulse();
    updateMotion();
    resize(sizeHint());
}

void StatusBarView::setRecordingState(RecordingState state) {
    if (state == recordingState_) return;
    recordingState_ = state;
    if (static_cast<int>(state) > static_cast<int>(furthestState_)) furthestState_ = state;
    waveformShown_->animateTo(state == RecordingState::recording ? 1 : 0);
    layOutWaveform();
    updatePulse();
    updateMotion();
    updateGeometry();
    resize(sizeHint());
    update();
}

void StatusBarView::setAudioLevel(float level) {
    if (level == audioLevel_) return;
    audioLevel_ = level;
    waveform_->setAudioLevel(level);
}

std::vector<StatusBarView::Stage> StatusBarView::stages() const {
    std::vector<Stage> visible{Stage::record, Stage::transcribe};
    if (showEnhanceStage_) visible.push_back(Stage::enhance);
    visible.push_back(Stage::paste);
    return visible;
}

StatusBarView::StageStatus StatusBarView::status(Stage stage) const {
    if (failedStages_ & (1u << static_cast<unsigned>(stage))) return StageStatus::failed;
    if (failedStages_ != 0 && recordingState_ == RecordingState::idle) {
        return static_cast<int>(ownState(stage)) <= static_cast<int>(furthestState_) ? StageStatus::completed
                                                                                     : StageStatus::pending;
    }
    return status(stage, recordingState_);
}

void StatusBarView::markFailed() {
    for (const Stage stage : {Stage::record, Stage::transcribe, Stage::enhance, Stage::paste}) {
        if (ownState(stage) == recordingState_) failedStages_ |= 1u << static_cast<unsigned>(stage);
    }
    updatePulse();
    updateMotion();
    update();
}

void StatusBarView::updateMotion() {
    for (const Stage stage : {Stage::record, Stage::transcribe, Stage::enhance, Stage::paste}) {
        const auto index = static_cast<std::size_t>(stage);
        const int now = static_cast<int>(status(stage));
        // The connector after this stage follows whether it is completed.
        connectorFill_[index]->animateTo(status(stage) == StageStatus::completed ? 1 : 0);
        if (shownStatus_[index] != now) {
            if (shownStatus_[index] != -1) {
                chipEntrance_[index]->setValue(0.00001);
                chipEntrance_[index]->animateTo(1);
            }
            shownStatus_[index] = now;
        }
    }
}

double StatusBarView::connectorFillAmount(std::size_t index) const {
    const auto visible = stages();
    if (index == 0 || index >= visible.size()) return 0;
    return connectorFill_[static_cast<std::size_t>(visible[index - 1])]->value();
}

bool StatusBarView::connectorFilled(std::size_t index) const {
    const auto visible = stages();
    if (index == 0 || index >= visible.size()) return false;
    return status(visible[index - 1]) == StageStatus::completed;
}

int StatusBarView::stageColumnWidth(Stage stage) const {
    const QFontMetrics metrics(labelFont(font()));
    return std::max(chipDiameter, metrics.horizontalAdvance(QString::fromUtf8(label(stage).data(),
                                                                              static_cast<int>(label(stage).size()))));
}

int StatusBarView::rowWidth() const {
    int width = 0;
    const auto visible = stages();
    for (std::size_t i = 0; i < visible.size(); ++i) {
        if (i > 0) width += connectorWidth + 2 * connectorPadding;
        width += stageColumnWidth(visible[i]);
    }
    return width;
}

QSize StatusBarView::sizeHint() const {
    const QFontMetrics metrics(labelFont(font()));
    const int rowHeight = chipDiameter + chipToLabel + metrics.height();
    int contentWidth = rowWidth();
    int contentHeight = rowHeight;
    const double shown = waveformShown_ ? waveformShown_->value() : (recordingState_ == RecordingState::recording ? 1 : 0);
    if (shown > 0) {
        contentWidth += static_cast<int>(std::lround(shown * std::max(0, waveformWidth - contentWidth)));
        contentHeight += static_cast<int>(std::lround(shown * (rowToWaveform + waveform_->maxBarHeight())));
    }
    return {contentWidth + 2 * horizontalPadding + 2 * shadowMargin,
            contentHeight + 2 * verticalPadding + 2 * shadowMargin};
}

QRectF StatusBarView::pillRect() const {
    return QRectF(rect()).adjusted(shadowMargin, shadowMargin, -shadowMargin, -shadowMargin);
}

void StatusBarView::layOutWaveform() {
    const double shown = waveformShown_ ? waveformShown_->value() : (recordingState_ == RecordingState::recording ? 1 : 0);
    const bool recording = shown > 0;
    if (recording) {
        const QSize size = sizeHint();
        const QFontMetrics metrics(labelFont(font()));
        const int top = shadowMargin + verticalPadding + chipDiameter + chipToLabel + metrics.height() + rowToWaveform;
        waveform_->setGeometry((size.width() - waveformWidth) / 2, top, waveformWidth,
                               static_cast<int>(waveform_->maxBarHeight()));
    }
    waveform_->setVisible(recording);
    if (shown >= 1 || !recording) {
        waveform_->setGraphicsEffect(nullptr);
    } else {
        auto* fade = qobject_cast<QGraphicsOpacityEffect*>(waveform_->graphicsEffect());
        if (!fade) {
            fade = new QGraphicsOpacityEffect(waveform_);
            waveform_->setGraphicsEffect(fade);
        }
        fade->setOpacity(shown);
    }
}

void StatusBarView::updatePulse() {
    int active = -1;
    for (const Stage stage : stages()) {
        if (status(stage) == StageStatus::active) active = static_cast<int>(stage);
    }
    // Each stage that becomes active gets a new ring, which starts from its resting values.
    if (active >= 0 && (!pulse_.isActive() || active != pulsingStage_)) {
        pulseClock_.start();
        pulse_.start();
    } else if (active < 0) {
        pulse_.stop();
    }
    pulsingStage_ = active;
}

void StatusBarView::paintChip(QPainter& painter, const QPointF& centre, Stage stage) const {
    const StageStatus chipStatus = status(stage);
    const QColor accent = Color::accent();
    const double radius = chipDiameter / 2.0;
    painter.setPen(Qt::NoPen);
    const QColor failedRed(208, 49, 45);
    painter.setBrush(chipStatus == StageStatus::pending  ? Color::withOpacity(Color::secondary(), 0.2)
                     : chipStatus == StageStatus::failed ? failedRed
                                                         : accent);
    painter.drawEllipse(centre, radius, radius);
    if (chipStatus == StageStatus::active) {
        // Pulse: scale 0.9 <-> 1.2 and opacity 0.6 <-> 0.3, 0.8 s each way, on a ring drawn at
        // 1.4 times the chip and opacity 0.6 of its 0.3 fill.
        const double elapsed = pulseClock_.isValid() ? pulseClock_.elapsed() / 1000.0 : 0.0;
        const double cycle = std::fmod(elapsed / pulsePeriodSeconds, 2.0);
        const double t = easeInOut(cycle <= 1.0 ? cycle : 2.0 - cycle);
        const double scale = 1.4 * (0.9 + 0.3 * t);
        const double opacity = 0.6 * (0.6 - 0.3 * t);
        painter.setBrush(Color::withOpacity(accent, 0.3 * opacity));
        painter.drawEllipse(centre, radius * scale, radius * scale);
    }
    // A new symbol springs in: scaled up from almost nothing about the chip's centre, fading in.
    const double entrance = chipEntrance_[static_cast<std::size_t>(stage)]->value();
    painter.save();
    painter.translate(centre);
    painter.scale(std::max(0.00001, entrance), std::max(0.00001, entrance));
    painter.translate(-centre);
    painter.setOpacity(std::clamp(entrance, 0.0, 1.0));
    if (chipStatus == StageStatus::failed) {
        SymbolIcon::paint(painter, QRectF(centre - QPointF(6, 6), QSizeF(12, 12)), "xmark", Qt::white);
    } else if (chipStatus == StageStatus::completed) {
        drawSymbol(painter, "checkmark", centre, Qt::white);
    } else {
        drawSymbol(painter, symbolName(stage), centre,
                   chipStatus == StageStatus::active ? QColor(Qt::white) : Color::withOpacity(Color::secondary(), 0.5));
    }
    painter.restore();
}

void StatusBarView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF pill = pillRect();
    constexpr double cornerRadius = 14;

    // Shadow of the background only: black at 0.25, blurred about 12 points, 4 points down.
    painter.setPen(Qt::NoPen);
    for (int i = 6; i >= 1; --i) {
        const double spread = 12.0 * i / 6 / 2;
        painter.setBrush(Color::withOpacity(Qt::black, 0.25 / 6));
        painter.drawRoundedRect(pill.translated(0, 4).adjusted(-spread, -spread, spread, spread),
                                cornerRadius + spread, cornerRadius + spread);
    }
    // Black at 0.3 behind a material that lets only a little through: the labels must read on
    // any desktop, and without a compositor, where whatever is behind shows as black.
    painter.setBrush(Color::withOpacity(Qt::black, 0.3));
    painter.drawRoundedRect(pill, cornerRadius, cornerRadius);
    painter.setBrush(Color::withOpacity(palette().color(QPalette::Window), materialOpacity));
    painter.drawRoundedRect(pill, cornerRadius, cornerRadius);
    // The labels are coloured against the darkest the material can look (over black).
    const QColor background = Color::over(Color::withOpacity(palette().color(QPalette::Window), materialOpacity), Qt::black);

    // The stage row, centred.
    const QFont font = labelFont(this->font());
    const QFontMetrics metrics(font);
    painter.setFont(font);
    const auto visible = stages();
    double x = pill.center().x() - rowWidth() / 2.0;
    const double chipTop = pill.top() + verticalPadding;
    const double chipCentreY = chipTop + chipDiameter / 2.0;
    for (std::size_t i = 0; i < visible.size(); ++i) {
        if (i > 0) {
            const QRectF connector(x + connectorPadding, chipCentreY - 1, connectorWidth, 2);
            painter.setPen(Qt::NoPen);
            // The fill glides between the two colours as the stage before it completes.
            const double fill = connectorFill_[static_cast<std::size_t>(visible[i - 1])]->value();
            const QColor empty = Color::withOpacity(Color::secondary(), 0.2);
            const QColor full = Color::accent();
            painter.setBrush(QColor::fromRgbF(empty.redF() + (full.redF() - empty.redF()) * fill,
                                              empty.greenF() + (full.greenF() - empty.greenF()) * fill,
                                              empty.blueF() + (full.blueF() - empty.blueF()) * fill,
                                              empty.alphaF() + (full.alphaF() - empty.alphaF()) * fill));
            painter.drawRoundedRect(connector, 1, 1);
            x += connectorWidth + 2 * connectorPadding;
        }
        const Stage stage = visible[i];
        const int columnWidth = stageColumnWidth(stage);
        const double centreX = x + columnWidth / 2.0;
        paintChip(painter, QPointF(centreX, chipCentreY), stage);
        const StageStatus labelStatus = status(stage);
        // At 9 px antialiasing lightens the strokes: the colours aim well above 4.5:1 (at 7:1) so
        // that the drawn text keeps 4.5:1.
        painter.setPen(labelStatus == StageStatus::pending  ? Color::readableOn(Color::withOpacity(Color::secondary(), 0.5), background, smallTextContrast)
                       : labelStatus == StageStatus::failed ? Color::readableOn(QColor(208, 49, 45), background, smallTextContrast)
                                                            : Color::readableOn(Color::primary(), background, smallTextContrast));
        const QRectF labelRect(x - 4, chipTop + chipDiameter + chipToLabel, columnWidth + 8, metrics.height());
        painter.drawText(labelRect, Qt::AlignHCenter | Qt::AlignTop,
                         QString::fromUtf8(label(stage).data(), static_cast<int>(label(stage).size())));
        x += columnWidth;
    }
}

void StatusBarView::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

void StatusBarView::mouseReleaseEvent(QMouseEvent* event) {
    const bool tapped = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    pressed_ = false;
    event->accept();
    // The whole pill counts, its transparent parts included.
    if (tapped && recordingState_ == RecordingState::recording && onStop_) onStop_();
}

}  // namespace murmly
