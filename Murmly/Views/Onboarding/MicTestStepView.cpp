#include "Murmly/Views/Onboarding/MicTestStepView.hpp"

#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/Views/Onboarding/WarmCardWidget.hpp"
#include "Murmly/Views/Widgets/SymbolIcon.hpp"
#include "Murmly/Views/Widgets/SystemStyle.hpp"
#include "Murmly/Views/Widgets/WarmPillButtonStyle.hpp"

#include "Murmly/Views/Widgets/Motion.hpp"

#include <QFontMetrics>
#include <QGraphicsEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace murmly {
namespace {

using T = SystemStyle::TextStyle;

// The seven bars of the level meter, drawn from the step's state.
class LevelMeter : public QWidget {
public:
    explicit LevelMeter(const MicTestStepView* step, QWidget* parent) : QWidget(parent), step_(step) {
        setObjectName("levelMeter");
        setFixedSize(7 * 8 + 6 * 5, 50);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor color = Color::warmAccent();
        color.setAlphaF(step_->isTesting() ? 1.0 : 0.3);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        for (int i = 0; i < 7; ++i) {
            const double h = step_->shownBarHeight(i);
            painter.drawRoundedRect(QRectF(i * 13.0, (50 - h) / 2, 8, h), 3, 3);
        }
    }

private:
    const MicTestStepView* step_;
};

// Draws its widget scaled about the centre and faded: how the passed line comes and goes.
class ScaleFadeEffect : public QGraphicsEffect {
public:
    explicit ScaleFadeEffect(QObject* parent) : QGraphicsEffect(parent) {}
    void setAmount(double amount) {
        amount_ = amount;
        update();
    }

protected:
    void draw(QPainter* painter) override {
        QPoint offset;
        const QPixmap picture = sourcePixmap(Qt::LogicalCoordinates, &offset);
        const QRectF area(offset, picture.deviceIndependentSize());
        painter->save();
        painter->setOpacity(amount_);
        painter->translate(area.center());
        painter->scale(amount_, amount_);
        painter->translate(-area.center());
        painter->drawPixmap(offset, picture);
        painter->restore();
    }

private:
    double amount_ = 1;
};

QPushButton* pill(const QString& text, const QString& name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    WarmPillButtonStyle::apply(button);
    return button;
}

}  // namespace

double MicTestStepView::barHeight(int index, bool isTesting, float level) {
    if (!isTesting) return 8;
    return std::clamp(double(level) * 50 * barMultipliers[std::size_t(index)], 8.0, 50.0);
}

MicTestStepView::MicTestStepView(std::unique_ptr<MicTestBackend> backend, ViewClock& clock, QWidget* parent)
    : QWidget(parent), backend_(std::move(backend)), clock_(clock) {
    setObjectName("micTestStep");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 0, 40, 0);
    layout->setSpacing(28);
    layout->addStretch();
    QFont title = SystemStyle::font(T::largeTitle);
    title.setFamily("DejaVu Serif");
    layout->addWidget(warmLabel(tr("Permissions"), Color::warmPrimaryText(), title, this));
    layout->addWidget(warmLabel(tr("Murmly needs these permissions to work properly."), Color::warmSecondaryText(),
                                SystemStyle::font(T::body), this));

    auto makeRow = [this](const QString& name, const QString& symbol, const QString& heading, const QString& description,
                          QPushButton*& grant, QLabel*& check) {
        auto* row = new WarmCardWidget(this);
        row->setObjectName(name);
        row->setFixedWidth(420);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(20, 16, 20, 16);
        rowLayout->setSpacing(14);
        // The row's symbol in a 28-point column, in the accent colour once the permission is seen granted.
        auto* symbolColumn = new QWidget(row);
        symbolColumn->setFixedWidth(28);
        auto* symbolLayout = new QHBoxLayout(symbolColumn);
        symbolLayout->setContentsMargins(0, 0, 0, 0);
        symbolLayout->addWidget(row->makeSymbol(symbol, 22), 0, Qt::AlignCenter);
        rowLayout->addWidget(symbolColumn);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* headingLabel = warmLabel(heading, Color::warmPrimaryText(), SystemStyle::font(T::body, QFont::Medium), row);
        headingLabel->setAlignment(Qt::AlignLeft);
        texts->addWidget(headingLabel);
        auto* descriptionLabel = warmLabel(description, Color::warmSecondaryText(), SystemStyle::font(T::caption), row);
        descriptionLabel->setAlignment(Qt::AlignLeft);
        descriptionLabel->setObjectName("description");
        descriptionLabel->setWordWrap(true);
        texts->addWidget(descriptionLabel);
        rowLayout->addLayout(texts, 1);
        check = SymbolIcon::label("checkmark.circle.fill", QFontMetrics(SystemStyle::font(T::title3)).height(),
                                  Color::warmAccent(), row);
        check->setObjectName("grantedMark");
        rowLayout->addWidget(check);
        grant = pill(tr("Grant"), "grantButton", row);
        rowLayout->addWidget(grant);
        return row;
    };
    // Nothing on Linux asks the user for these: the rows say what is checked, and the button
    // checks again after the user has fixed it.
    microphoneRow_ = makeRow("microphoneRow", "mic.fill", tr("Microphone"), tr("Capture your voice through the sound server"),
                             grantMicrophone_, microphoneCheck_);
    accessibilityRow_ = makeRow("accessibilityRow", "keyboard", tr("Keyboard Input"), tr("Paste transcribed text into other apps"),
                                grantAccessibility_, accessibilityCheck_);
    grantMicrophone_->setText(tr("Check Again"));
    grantAccessibility_->setText(tr("Check Again"));
    accessibilityNote_ = warmLabel("", Color::warmSecondaryText(), SystemStyle::font(T::caption2), accessibilityRow_);
    accessibilityNote_->setObjectName("accessibilityNote");
    accessibilityNote_->setFixedWidth(150);
    accessibilityNote_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    accessibilityRow_->layout()->addWidget(accessibilityNote_);
    auto* rows = new QVBoxLayout;
    rows->setSpacing(10);
    rows->addWidget(microphoneRow_, 0, Qt::AlignHCenter);
    microphoneNote_ = warmLabel(tr("No microphone found: check that the sound server (PipeWire or PulseAudio) is "
                                   "running and a microphone is connected and not muted."),
                                QColor("#d0312d"), SystemStyle::font(T::caption2), this);
    microphoneNote_->setObjectName("microphoneNote");
    microphoneNote_->setFixedWidth(420);
    microphoneNote_->hide();
    rows->addWidget(microphoneNote_, 0, Qt::AlignHCenter);
    rows->addWidget(accessibilityRow_, 0, Qt::AlignHCenter);
    layout->addLayout(rows);

    auto* testTitle = warmLabel(tr("Test Your Microphone"), Color::warmPrimaryText(), [] {
        QFont font = SystemStyle::font(T::title3);
        font.setFamily("DejaVu Serif");
        return font;
    }(), this);
    testTitle->setObjectName("testTitle");
    auto* test = new QVBoxLayout;
    test->setSpacing(14);
    test->addWidget(testTitle);
    // The meter and the passed line take turns in one place of the meter's height, and the button
    // stays below them: the column keeps its layout whatever the test shows.
    auto* result = new QWidget(this);
    result->setObjectName("testResult");
    result->setFixedHeight(50);
    // Both in the one place: the passed line can fade out over the meter's return.
    auto* resultLayout = new QStackedLayout(result);
    resultLayout->setStackingMode(QStackedLayout::StackAll);
    passed_ = symbolLabel("checkmark.circle.fill", tr("Microphone works!"), Color::warmAccent(),
                          SystemStyle::font(T::body, QFont::Medium), result);
    passed_->setObjectName("passedLabel");
    auto* passedEffect = new ScaleFadeEffect(passed_);
    passedEffect->setAmount(0);
    passed_->setGraphicsEffect(passedEffect);
    passed_->hide();
    passedShown_ = new Motion(0, Motion::appear, QEasingCurve::InOutQuad, [this, passedEffect] {
        passedEffect->setAmount(passedShown_->value());
        passed_->setVisible(passedShown_->value() > 0 || passedShown_->target() > 0);
    }, this);
    meter_ = new LevelMeter(this, result);
    auto* meterBox = new QWidget(result);
    auto* meterBoxLayout = new QHBoxLayout(meterBox);
    meterBoxLayout->setContentsMargins(0, 0, 0, 0);
    meterBoxLayout->addWidget(meter_, 0, Qt::AlignCenter);
    resultLayout->addWidget(meterBox);
    resultLayout->addWidget(passed_);
    for (std::size_t i = 0; i < shownBars_.size(); ++i) {
        shownBars_[i] = new Motion(8, Motion::meterRest, QEasingCurve::OutCubic, [this] { meter_->update(); }, this);
    }
    test->addWidget(result, 0, Qt::AlignHCenter);
    testButton_ = pill(tr("Test Microphone"), "testButton", this);
    testButton_->setProperty("symbolName", "mic.fill");
    // As wide as its widest label, so that it does not change size between them.
    const QFontMetrics metrics(testButton_->font());
    int widest = 0;
    for (const QString& label : {tr("Test Microphone"), tr("Test Again"), tr("Stop")}) {
        widest = std::max(widest, metrics.horizontalAdvance(label));
    }
    testButton_->setFixedWidth(widest + metrics.height() + 6 + int(2 * WarmPillButtonStyle::horizontalPadding) + 16);
    test->addWidget(testButton_, 0, Qt::AlignHCenter);
    layout->addLayout(test);
    layout->addStretch();

    connect(grantMicrophone_, &QPushButton::clicked, this, &MicTestStepView::grantMicrophone);
    connect(grantAccessibility_, &QPushButton::clicked, this, &MicTestStepView::grantAccessibility);
    connect(testButton_, &QPushButton::clicked, this, &MicTestStepView::toggleTest);
    refreshPermissions();
    permissionTimer_ = clock_.every(permissionPeriod, this, [this] { pollPermissions(); });
}

MicTestStepView::~MicTestStepView() {
    if (permissionTimer_) permissionTimer_->cancel();
    if (accessibilityRefresh_) accessibilityRefresh_->cancel();
    stopTest();  // leaving the step stops a running test and its recording
}

double MicTestStepView::currentBarHeight(int index) const { return barHeight(index, isTesting_, backend_->audioLevel()); }

double MicTestStepView::passedLineShown() const { return passedShown_->value(); }

double MicTestStepView::shownBarHeight(int index) const { return shownBars_[std::size_t(index)]->value(); }

void MicTestStepView::followLevel() {
    // Quick to follow the voice while listening, slower to settle back to rest.
    for (std::size_t i = 0; i < shownBars_.size(); ++i) {
        if (isTesting_) {
            shownBars_[i]->animateTo(currentBarHeight(int(i)), Motion::meterFollow, QEasingCurve::InOutQuad);
        } else {
            shownBars_[i]->animateTo(currentBarHeight(int(i)), Motion::meterRest, QEasingCurve::OutCubic);
        }
    }
}

void MicTestStepView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Color::warmBackground());
}

void MicTestStepView::refreshPermissions() {
    // Both checks run off the GUI thread; a round still unanswered (a sound server or X server
    // slow to reply) is not joined by another.
    if (pendingChecks_ > 0) return;
    pendingChecks_ = 2;
    QPointer<MicTestStepView> self(this);
    backend_->requestMicrophone([self](bool granted) {
        if (!self) return;
        self->microphoneGranted_ = granted;
        self->microphoneAnswered_ = true;
        self->permissionAnswered();
    });
    backend_->requestAccessibility([self](const input::AccessibilityTrust::Result& trust) {
        if (!self) return;
        self->showAccessibility(trust);
        self->permissionAnswered();
    });
}

void MicTestStepView::permissionAnswered() {
    --pendingChecks_;
    if (pendingChecks_ == 0 && microphoneGranted_ && accessibilityGranted_) allPermissionsGranted_ = true;
    refresh();
}

void MicTestStepView::showAccessibility(const input::AccessibilityTrust::Result& trust) {
    accessibilityGranted_ = trust.trusted;
    accessibilityIssue_ = QString::fromStdString(trust.reason);
    consentAtFirstPaste_ = trust.trusted && trust.consentAtFirstUse;
    refresh();
}

void MicTestStepView::pollPermissions() {
    if (allPermissionsGranted_) return;
    refreshPermissions();
}

void MicTestStepView::grantMicrophone() {
    QPointer<MicTestStepView> self(this);
    backend_->requestMicrophone([self](bool granted) {
        if (!self) return;
        self->microphoneGranted_ = granted;
        self->microphoneAnswered_ = true;
        self->refresh();
    });
}

void MicTestStepView::grantAccessibility() {
    // Nothing on Linux asks the user; the row follows the check made 2 s later, then the timer.
    if (accessibilityRefresh_) accessibilityRefresh_->cancel();
    accessibilityRefresh_ = clock_.after(permissionPeriod, this, [this] {
        QPointer<MicTestStepView> self(this);
        backend_->requestAccessibility([self](const input::AccessibilityTrust::Result& trust) {
            if (self) self->showAccessibility(trust);
        });
    });
}

void MicTestStepView::toggleTest() {
    if (isTesting_) {
        stopTest();
    } else {
        startTest();
    }
}

void MicTestStepView::startTest() {
    if (isStarting_) return;
    isStarting_ = true;
    QPointer<MicTestStepView> self(this);
    backend_->requestMicrophone([self](bool granted) {
        if (!self) return;
        self->microphoneGranted_ = granted;
        self->microphoneAnswered_ = true;
        if (!granted || self->isTesting_) {
            self->isStarting_ = false;
            self->refresh();
            return;
        }
        self->backend_->startCapture([self](bool started) {
            if (self) self->captureStarted(started);
        });
    });
}

void MicTestStepView::captureStarted(bool started) {
    isStarting_ = false;
    if (!started) {
        refresh();  // no device or no recording: the test does not start
        return;
    }
    // A new test decides afresh: the user may test again after changing the input or its volume.
    micTestPassed_ = false;
    isTesting_ = true;
    polls_ = 0;
    if (observeTask_) observeTask_->cancel();
    observeTask_ = clock_.every(pollInterval, this, [this] { watchLevel(); });
    refresh();
}

void MicTestStepView::watchLevel() {
    if (!isTesting_) return;
    ++polls_;
    if (backend_->audioLevel() > passThreshold) {
        if (observeTask_) observeTask_->cancel();
        observeTask_.reset();
        backend_->stopCapture();
        isTesting_ = false;
        micTestPassed_ = true;
        refresh();
        return;
    }
    followLevel();
    if (polls_ >= maxPolls) stopTest();
}

void MicTestStepView::stopTest() {
    if (observeTask_) observeTask_->cancel();
    observeTask_.reset();
    if (isTesting_) {
        backend_->stopCapture();
        isTesting_ = false;
        refresh();
    }
}

void MicTestStepView::refresh() {
    microphoneRow_->setSelected(microphoneGranted_);
    microphoneCheck_->setVisible(microphoneGranted_);
    grantMicrophone_->setVisible(!microphoneGranted_);
    microphoneNote_->setVisible(microphoneAnswered_ && !microphoneGranted_);
    // A desktop that asks for consent at the first paste has granted nothing yet: no tick.
    const bool ticked = accessibilityGranted_ && !consentAtFirstPaste_;
    accessibilityRow_->setSelected(ticked);
    accessibilityCheck_->setVisible(ticked);
    // Where no button can change the answer (a Wayland session, no XTEST), say why instead.
    const bool explain = (!accessibilityGranted_ && !accessibilityIssue_.isEmpty()) || consentAtFirstPaste_;
    grantAccessibility_->setVisible(!accessibilityGranted_ && !explain);
    accessibilityNote_->setVisible(explain);
    accessibilityNote_->setText(consentAtFirstPaste_ ? tr(consentAtFirstPasteNote) : accessibilityIssue_);
    // A row is as tall as its wrapped description needs beside what its right side shows; the
    // column it sits in asks rows only for their single-line size.
    for (QWidget* row : {static_cast<QWidget*>(microphoneRow_), static_cast<QWidget*>(accessibilityRow_)}) {
        row->setMinimumHeight(std::max(0, row->layout()->heightForWidth(row->width())));
    }
    if (micTestPassed_) passed_->show();  // coming in from nothing, drawn from the first frame on
    passedShown_->animateTo(micTestPassed_ ? 1 : 0);
    meter_->setVisible(!micTestPassed_);
    // The bars' opacity says whether the test listens: drawn again now, also when no bar moves
    // (a test started in silence).
    meter_->update();
    followLevel();
    testButton_->setText(isTesting_ ? tr("Stop") : micTestPassed_ ? tr("Test Again") : tr("Test Microphone"));
    testButton_->setProperty("symbolName", isTesting_ ? "stop.fill" : "mic.fill");
    testButton_->update();
}

}  // namespace murmly
