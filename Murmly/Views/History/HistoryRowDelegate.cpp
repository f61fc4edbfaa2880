#include "Murmly/Views/History/HistoryRowDelegate.hpp"

#include "Murmly/ViewModels/HistoryListModel.hpp"
#include "Murmly/ViewModels/RelativeDateFormatter.hpp"
#include "Murmly/Views/Widgets/SystemStyle.hpp"

#include <QApplication>
#include <QPainter>
#include <QTextLayout>

namespace murmly {
namespace {

constexpr int horizontalMargin = 10;
constexpr int verticalPadding = 4 + 4;  // the row's own padding plus the list's spacing
constexpr int lineSpacing = 4;
constexpr int badgePaddingH = 6;
constexpr int badgePaddingV = 2;

using TextStyle = SystemStyle::TextStyle;

}  // namespace

HistoryRowDelegate::HistoryRowDelegate(const HistoryListModel& model, Clock now, QObject* parent)
    : QStyledItemDelegate(parent), model_(model), now_(std::move(now)) {}

QStringList HistoryRowDelegate::wrappedLines(const QString& text, const QFont& font, int width, int maximumLines) {
    QString flat = text;
    flat.replace('\n', QChar::LineSeparator);
    QTextLayout layout(flat, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    int lastStart = 0;
    while (lines.size() < maximumLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        lastStart = line.textStart();
        lines << flat.mid(line.textStart(), line.textLength()).trimmed();
    }
    const bool more = layout.createLine().isValid();
    layout.endLayout();
    if (more && !lines.isEmpty()) {
        const QFontMetrics metrics(font);
        QString rest = flat.mid(lastStart).replace(QChar::LineSeparator, ' ');
        lines.last() = metrics.elidedText(rest + QChar(0x2026), Qt::ElideRight, width);
    }
    for (QString& line : lines) line.replace(QChar::LineSeparator, ' ');
    return lines;
}

QSize HistoryRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    auto record = model_.record(index);
    const int width = std::max(80, option.rect.width() - 2 * horizontalMargin);
    const QFontMetrics body(SystemStyle::font(TextStyle::body));
    const QFontMetrics caption(SystemStyle::font(TextStyle::caption2));
    const int lines = record ? std::max<int>(1, static_cast<int>(wrappedLines(QString::fromStdString(record->displayText()),
                                                                             SystemStyle::font(TextStyle::body), width, 2)
                                                                     .size()))
                             : 1;
    const int height = verticalPadding * 2 + lines * body.lineSpacing() + lineSpacing + caption.height() + 2 * badgePaddingV;
    return {option.rect.width(), height};
}

void HistoryRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    auto record = model_.record(index);
    if (!record) return;
    QStyleOptionViewItem panel = option;
    initStyleOption(&panel, index);
    panel.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, widget);

    const bool selected = option.state & QStyle::State_Selected;
    QPalette palette = option.palette;
    if (selected) {
        // A selected row is drawn in the highlight's colours: its text on the highlight.
        palette.setColor(QPalette::WindowText, palette.color(QPalette::HighlightedText));
        palette.setColor(QPalette::Window, palette.color(QPalette::Highlight));
        palette.setColor(QPalette::Base, palette.color(QPalette::Highlight));
    }

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect content = option.rect.adjusted(horizontalMargin, verticalPadding, -horizontalMargin, -verticalPadding);

    // The text, at most two lines.
    const QFont bodyFont = SystemStyle::font(TextStyle::body);
    const QFontMetrics body(bodyFont);
    painter->setFont(bodyFont);
    painter->setPen(SystemStyle::primary(palette));
    int y = content.top();
    for (const QString& line : wrappedLines(QString::fromStdString(record->displayText()), bodyFont, content.width(), 2)) {
        painter->drawText(QRect(content.left(), y, content.width(), body.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += body.lineSpacing();
    }
    y += lineSpacing;

    // Engine badge, language, relative time.
    const QFont captionFont = SystemStyle::font(TextStyle::caption2);
    const QFontMetrics caption(captionFont);
    painter->setFont(captionFont);
    const int lineHeight = caption.height() + 2 * badgePaddingV;
    const QString engine = QString::fromStdString(record->engineName());
    const QRect badge(content.left(), y, caption.horizontalAdvance(engine) + 2 * badgePaddingH, lineHeight);
    painter->setPen(Qt::NoPen);
    painter->setBrush(selected ? SystemStyle::withOpacity(palette.color(QPalette::HighlightedText), 0.2)
                               : SystemStyle::quaternaryFill(palette));
    painter->drawRoundedRect(badge, lineHeight / 2.0, lineHeight / 2.0);
    painter->setPen(SystemStyle::primary(palette));
    painter->drawText(badge, Qt::AlignCenter, engine);

    const QString elapsed = RelativeDateFormatter::format(record->timestamp(), now_());
    const int elapsedWidth = caption.horizontalAdvance(elapsed);
    const QRect elapsedRect(content.right() - elapsedWidth, y, elapsedWidth + 1, lineHeight);
    const int languageLeft = badge.right() + 8;
    const QRect languageRect(languageLeft, y, std::max(0, elapsedRect.left() - 8 - languageLeft), lineHeight);
    // Secondary text dimmed over the highlight no longer reads at a caption's size: a chosen
    // row's language is drawn in its text colour, as its engine is.
    painter->setPen(selected ? SystemStyle::primary(palette) : SystemStyle::secondary(palette));
    painter->drawText(languageRect, Qt::AlignLeft | Qt::AlignVCenter,
                      caption.elidedText(QString::fromStdString(record->language()), Qt::ElideRight, languageRect.width()));
    painter->setPen(SystemStyle::tertiary(palette));
    painter->drawText(elapsedRect, Qt::AlignRight | Qt::AlignVCenter, elapsed);
    painter->restore();
}

}  // namespace murmly
