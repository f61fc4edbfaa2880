#pragma once

#include <QPalette>
#include <QString>

namespace murmly {

// Light or dark, as the desktop asks. Qt's own platform integration of this Qt version does not
// read the desktop's choice, so Murmly reads it: the desktop portal's colour scheme
// (org.freedesktop.appearance color-scheme), which GNOME, KDE and others publish and change live,
// and GTK_THEME ("Adwaita:dark"), which also makes GTK programs dark. Asked for dark while the
// platform's palette is light, the application switches to the Fusion style under a dark palette;
// either way every window runs under Murmly's accent (Color::withAccent).
class Appearance {
public:
    enum class Scheme { noPreference, dark, light };

    // The scheme a GTK_THEME value names: "Adwaita:dark" and "Adwaita-dark" are dark.
    static Scheme fromGtkTheme(const QString& value);
    // The portal's color-scheme value: 1 prefers dark, 2 prefers light, anything else no preference.
    static Scheme fromPortalValue(unsigned value);
    // The palette of the dark appearance, readable with the application's text styles.
    static QPalette darkPalette();
    static bool isDark(const QPalette& palette);

    // Applies GTK_THEME's choice at once, then the portal's when it answers and whenever the user
    // changes it. Called once, after the application object exists.
    static void followDesktop();
    // Puts the application under `scheme` (no preference: the platform's own palette).
    static void apply(Scheme scheme);
    // The name of the style the application draws with, below its control edges ("fusion").
    static QString styleName();
};

}  // namespace murmly
