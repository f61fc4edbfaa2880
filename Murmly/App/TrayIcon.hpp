#pragma once

#include "Platform/LoginItem/ApplicationLauncher.hpp"

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QRect>

#include <optional>

namespace murmly {

// The tray icon's look on any panel. A status-notifier panel (KDE, GNOME with the AppIndicator
// extension) gets the symbolic icon name, which it draws in its own text colour, with our
// waveform as the picture it falls back to. An XEmbed tray (Xfce, tint2, others) draws our
// picture as it is: there the waveform is light on a dark panel and dark on a light one, chosen
// from the panel's pixels around the icon. A status-notifier panel that knows no icon by that name
// (Sway's bar, black by default) draws the picture as it is, on a colour no application can read:
// there the waveform carries a halo of the contrasting colour, and shows on dark and light bars
// alike. While recording, a red microphone on any panel.
class TrayIcon {
public:
    // Installed with the launcher into the hicolor theme, so that panels find it by name.
    static constexpr const char* symbolicName = loginitem::ApplicationLauncher::symbolicIconName;
    static constexpr const char* recordingColor = "#e74c3c";

    // The idle icon: the symbolic name with the waveform drawn in `color`, ringed by `halo`.
    static QIcon idle(const QColor& color, std::optional<QColor> halo = std::nullopt);
    static QIcon recording();
    // Light on a dark panel, dark on a light one.
    static QColor glyphColorFor(const QColor& panelBackground);
    // The panel's colour at the corners of the icon's square in `screenshot` (a picture of the
    // icon's screen area), where the glyph never reaches; nothing for an empty picture.
    static std::optional<QColor> panelBackground(const QImage& screenshot);
    // A picture of the screen at `area` (empty when it cannot be taken).
    static QImage grabScreen(const QRect& area);
    // Whether the session has a status-notifier panel (the icon then goes there, by name).
    static bool panelDrawsSymbolicIcons();
};

}  // namespace murmly
