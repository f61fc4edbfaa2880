#include "Murmly/Views/Settings/CardHeader.hpp"

#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/Views/Widgets/ControlEdgeStyle.hpp"
#include "Murmly/Views/Widgets/SymbolIcon.hpp"
#include "Murmly/Views/Widgets/SystemStyle.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace murmly {

CardHeader::CardHeader(const QString& symbol, const QString& title, const QString& description, QWidget* parent)
    : QWidget(parent), symbol_(symbol) {
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(12);
    mark_ = new QLabel(this);
    mark_->setObjectName("selectionMark");
    mark_->setFixedWidth(18);
    row->addWidget(mark_);

    auto* texts = texts_ = new QVBoxLayout;
    texts->setSpacing(3);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    icon_ = new QLabel(this);
    titleRow->addWidget(icon_);
    title_ = new QLabel(title, this);
    title_->setObjectName("cardTitle");
    title_->setFont(SystemStyle::font(SystemStyle::TextStyle::body, QFont::Medium));
    titleRow->addWidget(title_);
    titleRow->addStretch();
    texts->addLayout(titleRow);
    description_ = new QLabel(description, this);
    description_->setObjectName("cardDescription");
    description_->setFont(SystemStyle::font(SystemStyle::TextStyle::caption));
    description_->setStyleSheet(QString("color: %1;").arg(SystemStyle::secondary(palette()).name(QColor::HexArgb)));
    // Wrapped where the status beside it is long ("Active in X11 windows"): the card then keeps
    // within the window instead of running past its right edge.
    description_->setWordWrap(true);
    texts->addWidget(description_);
    row->addLayout(texts, 1);

    status_ = new QHBoxLayout;
    status_->setSpacing(6);
    row->addLayout(status_);
    setSelected(false);
}

void CardHeader::setSelected(bool selected) {
    const QColor accent = SystemStyle::accentMark(palette());
    const QColor secondary = SystemStyle::secondary(palette());
    // The empty circle is a control's edge: it stands 3:1 from the window, as a check box does.
    mark_->setPixmap(SymbolIcon::pixmap(selected ? "checkmark.circle.fill" : "circle", 18,
                                        selected ? accent : ControlEdgeStyle::edgeColor(palette()), devicePixelRatioF()));
    mark_->setProperty("symbolName", selected ? "checkmark.circle.fill" : "circle");
    icon_->setPixmap(SymbolIcon::pixmap(symbol_, 12, selected ? accent : secondary, devicePixelRatioF()));
}

void CardHeader::addUnderDescription(QWidget* widget) { texts_->addWidget(widget); }

void CardHeader::setDescription(const QString& description) { description_->setText(description); }

QLabel* CardHeader::accentCaption(const QString& text, const QString& objectName, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(objectName);
    label->setFont(SystemStyle::font(SystemStyle::TextStyle::caption, QFont::Medium));
    const QColor color = Color::readableOn(Color::accent(), label->palette().color(QPalette::Window));
    label->setStyleSheet(QString("color: %1;").arg(color.name()));
    return label;
}

}  // namespace murmly
