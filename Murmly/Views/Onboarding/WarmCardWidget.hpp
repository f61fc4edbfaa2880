#pragma once

#include <QWidget>

class QLabel;

namespace murmly {

class Motion;

class SymbolLabel;

// A widget drawn as the warm option card of the onboarding, reporting a click anywhere on it
// that no button inside took.
class WarmCardWidget : public QWidget {
    Q_OBJECT

public:
    explicit WarmCardWidget(QWidget* parent = nullptr);
    bool isSelected() const noexcept { return isSelected_; }
    void setSelected(bool selected);
    // A symbol of `size` pixels for the card's layout, drawn in the accent colour while the card
    // is selected and in the secondary text colour otherwise; its property "symbolName" holds the name.
    QLabel* makeSymbol(const QString& name, int size);

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void paintSymbol();
    bool isSelected_ = false;
    QLabel* symbol_ = nullptr;
    bool pressed_ = false;
    // Fill, border colour and width change together over 0.15 s.
    Motion* selection_;
};

// A label in a warm palette colour and a text style.
QLabel* warmLabel(const QString& text, const QColor& color, const QFont& font, QWidget* parent);
// A one-line warm label led by a symbol in the text's colour and size.
SymbolLabel* symbolLabel(const QString& symbol, const QString& text, const QColor& color, const QFont& font,
                         QWidget* parent);

}  // namespace murmly
