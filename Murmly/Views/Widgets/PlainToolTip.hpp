#pragma once

#include <QString>

namespace murmly {

// `text` as a tooltip that shows it as it is. Qt draws a tooltip as rich text whenever its first
// line looks like markup, and a text from outside (a server's error page, a file name in it)
// must be read, not laid out as HTML.
QString plainToolTip(const QString& text);

}  // namespace murmly
