#include "Murmly/Views/History/HistoryDetailView.hpp"

#include "Murmly/Views/Widgets/FlowLayout.hpp"
#include "Murmly/Views/Widgets/SymbolIcon.hpp"
#include "Murmly/Views/Widgets/SystemStyle.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>

namespace murmly {
namespace {

using TextStyle = SystemStyle::TextStyle;

QLabel* text(const QString& content, TextStyle style, const QColor& color, QFont::Weight weight = QFont::Normal) {
    auto* label = new QLabel(content);
    label->setTextFormat(Qt::PlainText);
    label->setFont(SystemStyle::font(style, weight));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

QString rgba(const QColor& color) {
    return QString("rgba(%1, %2, %3, %4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(color.alphaF());
}

QDateTime toDateTime(std::chrono::system_clock::time_point moment) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(milliseconds);
}

}  // namespace

HistoryDetailView::HistoryDetailView(std::shared_ptr<TranscriptionRecord> record, QWidget* parent)
    : QScrollArea(parent), record_(std::move(record)) {
    setObjectName("historyDetail");
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    const QPalette palette = this->palette();

    // One row with the time at its end where the column is wide; wrapped where it is a narrow
    // tile, so that nothing runs past the edge.
    auto* metadataRow = new QWidget;
    metadataRow->setObjectName("metadataRow");
    auto* metadata = new FlowLayout(metadataRow, 16, 10);
    metadata->setLastAtTrailingEdge(true);
    metadata->addWidget(metadataItem("waveform", QString::fromStdString(record_->engineName()), "Engine"));
    metadata->addWidget(metadataItem("globe", QString::fromStdString(record_->language()), "Language"));
    metadata->addWidget(metadataItem("timer", formatAudioDuration(record_->audioDuration()), "Audio"));
    metadata->addWidget(metadataItem("bolt", formatTranscriptionDuration(record_->transcriptionDuration()), "Transcription"));
    auto* timestamp = text(QLocale::system().toString(toDateTime(record_->timestamp()), QLocale::ShortFormat),
                           TextStyle::caption, SystemStyle::tertiary(palette));
    timestamp->setObjectName("timestamp");
    metadata->addWidget(timestamp);
    column->addWidget(metadataRow);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    column->addWidget(section("Raw Transcript", QString::fromStdString(record_->text()),
                              SystemStyle::quaternaryFill(palette), "raw"));
    if (record_->enhancedText()) {
        // A faint tint of a dark accent is barely another grey than the raw box's: an edge in the
        // accent tells the two boxes apart at a glance, in light and dark alike.
        column->addWidget(section("Enhanced Text", QString::fromStdString(*record_->enhancedText()),
                                  SystemStyle::withOpacity(SystemStyle::accent(palette), 0.08), "enhanced",
                                  SystemStyle::withOpacity(SystemStyle::accentMark(palette), 0.6)));
    }
    column->addStretch(1);
    setWidget(content);
}

QWidget* HistoryDetailView::metadataItem(const QString& icon, const QString& value, const QString& label) {
    auto* item = new QWidget;
    item->setObjectName("metadata_" + label);
    auto* stack = new QVBoxLayout(item);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(2);
    const QPalette palette = QApplication::palette();
    auto* symbol = SymbolIcon::label(icon, QFontMetrics(SystemStyle::font(TextStyle::caption)).height(),
                                     SystemStyle::secondary(palette), item);
    stack->addWidget(symbol, 0, Qt::AlignHCenter);
    auto* valueLabel = text(value, TextStyle::caption, SystemStyle::primary(palette), QFont::Medium);
    valueLabel->setObjectName("value");
    stack->addWidget(valueLabel, 0, Qt::AlignHCenter);
    auto* labelLabel = text(label, TextStyle::caption2, SystemStyle::tertiary(palette));
    labelLabel->setObjectName("label");
    stack->addWidget(labelLabel, 0, Qt::AlignHCenter);
    return item;
}

QWidget* HistoryDetailView::section(const QString& title, const QString& body, const QColor& fill, const QString& name,
                                    const QColor& edge) {
    auto* section = new QWidget;
    section->setObjectName(name + "Section");
    auto* stack = new QVBoxLayout(section);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);

    auto* header = new QHBoxLayout;
    header->addWidget(text(title, TextStyle::headline, SystemStyle::primary(palette())));
    header->addStretch(1);
    auto* copy = new QToolButton;
    copy->setObjectName(name + "CopyButton");
    copy->setAutoRaise(true);
    copy->setIcon(SymbolIcon::icon("doc.on.doc", SystemStyle::secondary(palette())));
    copy->setIconSize(QSize(16, 16));
    copy->setToolTip("Copy");
    copy->setCursor(Qt::PointingHandCursor);
    connect(copy, &QToolButton::clicked, this, [body] { copyToClipboard(body); });
    header->addWidget(copy);
    stack->addLayout(header);

    auto* box = text(body, TextStyle::body, SystemStyle::primary(palette()));
    box->setObjectName(name + "Text");
    box->setWordWrap(true);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    box->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    const QString border = edge.isValid() ? QString("border: 1px solid %1; padding: 11px;").arg(rgba(edge)) : QString();
    box->setStyleSheet(
        QString("QLabel { background: %1; border-radius: 8px; padding: 12px; %2 }").arg(rgba(fill), border));
    stack->addWidget(box);
    return section;
}

void HistoryDetailView::copyToClipboard(const QString& text) {
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

QString HistoryDetailView::formatAudioDuration(double seconds) { return QString::asprintf("%.1fs", seconds); }

QString HistoryDetailView::formatTranscriptionDuration(double seconds) { return QString::asprintf("%.2fs", seconds); }

}  // namespace murmly
