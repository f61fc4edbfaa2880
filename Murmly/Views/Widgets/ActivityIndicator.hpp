#pragma once

#include <QTimer>
#include <QWidget>

namespace murmly {

// A small spinning arc that says "working, no telling how long". Turns only while shown.
class ActivityIndicator : public QWidget {
    Q_OBJECT

public:
    explicit ActivityIndicator(int size = 16, QWidget* parent = nullptr);

    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int size_;
    int angle_ = 0;
    QTimer timer_;
};

}  // namespace murmly
