#include "Murmly/Views/Widgets/FlowLayout.hpp"

#include <QWidget>

#include <algorithm>
#include <vector>

namespace murmly {

FlowLayout::FlowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing)
    : QLayout(parent), horizontalSpacing_(horizontalSpacing), verticalSpacing_(verticalSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::setLastAtTrailingEdge(bool trailing) {
    lastAtTrailingEdge_ = trailing;
    invalidate();
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

int FlowLayout::count() const { return int(items_.size()); }

QLayoutItem* FlowLayout::itemAt(int index) const { return index >= 0 && index < items_.size() ? items_.at(index) : nullptr; }

QLayoutItem* FlowLayout::takeAt(int index) { return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr; }

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

bool FlowLayout::hasHeightForWidth() const { return true; }

int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
    // As narrow as the widest item: every other width wraps.
    QSize size;
    for (const QLayoutItem* item : items_) {
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    }
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize FlowLayout::sizeHint() const {
    // Everything on one line.
    int width = 0;
    int height = 0;
    int shown = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        width += hint.width();
        height = std::max(height, hint.height());
        ++shown;
    }
    width += std::max(0, shown - 1) * horizontalSpacing_;
    const QMargins margins = contentsMargins();
    return {width + margins.left() + margins.right(), height + margins.top() + margins.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    std::vector<QLayoutItem*> shown;
    for (QLayoutItem* item : items_) {
        if (!item->isEmpty()) shown.push_back(item);
    }
    // The lines: which items each holds, and its height.
    struct Line {
        std::size_t first = 0;
        std::size_t end = 0;
        int height = 0;
    };
    std::vector<Line> lines;
    int x = area.left();
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const QSize hint = shown[i]->sizeHint();
        const bool startsLine = lines.empty() || (x + hint.width() > area.right() + 1 && x > area.left());
        if (startsLine) {
            lines.push_back({i, i, 0});
            x = area.left();
        }
        lines.back().end = i + 1;
        lines.back().height = std::max(lines.back().height, hint.height());
        x += hint.width() + horizontalSpacing_;
    }
    int y = area.top();
    for (std::size_t l = 0; l < lines.size(); ++l) {
        const Line& line = lines[l];
        if (apply) {
            x = area.left();
            for (std::size_t i = line.first; i < line.end; ++i) {
                const int width = std::min(shown[i]->sizeHint().width(), area.width());
                int left = x;
                if (lastAtTrailingEdge_ && lines.size() == 1 && i + 1 == shown.size() && i > 0) {
                    left = std::max(x, area.right() + 1 - width);
                }
                shown[i]->setGeometry(QRect(left, y, width, line.height));
                x += width + horizontalSpacing_;
            }
        }
        y += line.height + (l + 1 < lines.size() ? verticalSpacing_ : 0);
    }
    const QMargins margins = contentsMargins();
    return y - area.top() + margins.top() + margins.bottom();
}

}  // namespace murmly
