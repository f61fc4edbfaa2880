#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class QHBoxLayout;
class QVBoxLayout;
class QLabel;

namespace murmly {

// The header row the option cards of the settings tabs share: a selection mark, a symbol with a
// title, a one-line description, and a status area at the trailing end.
class CardHeader : public QWidget {
    Q_OBJECT

public:
    // Where the title and description start, from the card's leading edge: the row's padding,
    // the selection mark and the spacing after it. A line under the header starts here too.
    static constexpr int textIndent = 12 + 18 + 12;

    CardHeader(const QString& symbol, const QString& title, const QString& description, QWidget* parent = nullptr);

    void setSelected(bool selected);
    void setDescription(const QString& description);
    QHBoxLayout* statusArea() const { return status_; }
    // Adds a line under the description.
    void addUnderDescription(QWidget* widget);
    QLabel* titleLabel() const { return title_; }
    QLabel* descriptionLabel() const { return description_; }

    // A caption-sized text in the accent colour at medium weight ("Active", "Download"...).
    static QLabel* accentCaption(const QString& text, const QString& objectName, QWidget* parent);

private:
    QString symbol_;
    QLabel* mark_;
    QLabel* icon_;
    QLabel* title_;
    QLabel* description_;
    QHBoxLayout* status_;
    QVBoxLayout* texts_;
};

}  // namespace murmly
