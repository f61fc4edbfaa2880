#pragma once

#include <QStyledItemDelegate>

#include <chrono>
#include <functional>

namespace murmly {

class HistoryListModel;

// Draws one history row: the record's display text in at most two lines, then a line with the
// engine badge, the language code and, at the trailing edge, how long ago it was dictated.
class HistoryRowDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    HistoryRowDelegate(const HistoryListModel& model, Clock now, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The first `maximumLines` lines of `text` wrapped at `width`, the last one elided when more
    // text follows.
    static QStringList wrappedLines(const QString& text, const QFont& font, int width, int maximumLines);

private:
    const HistoryListModel& model_;
    Clock now_;
};

}  // namespace murmly
