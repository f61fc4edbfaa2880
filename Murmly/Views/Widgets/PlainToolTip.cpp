#include "Murmly/Views/Widgets/PlainToolTip.hpp"

#include <QTextDocument>

namespace murmly {

QString plainToolTip(const QString& text) {
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

}  // namespace murmly
