#pragma once

#include <QLayout>
#include <QList>

namespace murmly {

// Lays its items out left to right and starts a new line where the next one would cross the
// right edge, so that a row of small items fits a narrow window (a tile of a tiling window
// manager) by wrapping instead of running past the edge. Every item gets its preferred width and
// the height of its line. Where all items fit on one line, the last one can sit at the trailing
// edge (a row of facts ending in a time).
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int horizontalSpacing = 16, int verticalSpacing = 8);
    ~FlowLayout() override;
    FlowLayout(const FlowLayout&) = delete;
    FlowLayout& operator=(const FlowLayout&) = delete;

    void setLastAtTrailingEdge(bool trailing);

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    // Places the items in `rect` (when `apply`) and returns the height they take.
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    int horizontalSpacing_;
    int verticalSpacing_;
    bool lastAtTrailingEdge_ = false;
};

}  // namespace murmly
