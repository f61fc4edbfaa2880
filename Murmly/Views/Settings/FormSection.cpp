#include "Murmly/Views/Settings/FormSection.hpp"

#include "Murmly/Views/Widgets/SystemStyle.hpp"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

namespace murmly {

FormSection::FormSection(const QString& header, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* title = new QLabel(header, this);
    title->setObjectName("sectionHeader");
    title->setFont(SystemStyle::font(SystemStyle::TextStyle::headline));
    layout->addWidget(title);

    auto* group = new QFrame(this);
    group->setObjectName("sectionGroup");
    group->setStyleSheet("#sectionGroup { border: 1px solid rgba(128,128,128,60); border-radius: 8px; }");
    rows_ = new QVBoxLayout(group);
    rows_->setContentsMargins(10, 10, 10, 10);
    rows_->setSpacing(8);
    layout->addWidget(group);

    footer_ = new QLabel(this);
    footer_->setObjectName("sectionFooter");
    footer_->setWordWrap(true);
    footer_->setFont(SystemStyle::font(SystemStyle::TextStyle::caption));
    QPalette palette = footer_->palette();
    palette.setColor(QPalette::WindowText, SystemStyle::secondary(footer_->palette()));
    footer_->setPalette(palette);
    footer_->hide();
    layout->addWidget(footer_);
}

void FormSection::addRow(QWidget* row) { rows_->addWidget(row); }

void FormSection::setFooter(const QString& text) {
    footer_->setText(text);
    footer_->setVisible(!text.isEmpty());
}

QString FormSection::footer() const { return footer_->isHidden() ? QString() : footer_->text(); }

}  // namespace murmly
