#pragma once

#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace murmly {

// One section of a grouped settings form: a header above a rounded group of rows, and an
// optional footer under it.
class FormSection : public QWidget {
    Q_OBJECT

public:
    explicit FormSection(const QString& header, QWidget* parent = nullptr);

    void addRow(QWidget* row);
    QVBoxLayout* rows() const { return rows_; }
    // An empty text hides the footer.
    void setFooter(const QString& text);
    QString footer() const;
    QLabel* footerLabel() const { return footer_; }

private:
    QVBoxLayout* rows_;
    QLabel* footer_;
};

}  // namespace murmly
