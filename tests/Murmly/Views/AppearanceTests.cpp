#include "Murmly/Views/Widgets/Appearance.hpp"
#include "Murmly/Views/Widgets/Color.hpp"

#include <QApplication>
#include <QStyle>

#include <gtest/gtest.h>

namespace murmly {
namespace {

using Scheme = Appearance::Scheme;

TEST(AppearanceTest, TheDesktopsWordsForDarkAndLight) {
    const std::pair<const char*, Scheme> gtkThemes[] = {
        {"", Scheme::noPreference}, {"Adwaita:dark", Scheme::dark}, {"Adwaita-dark", Scheme::dark},
        {" Arc-Dark ", Scheme::dark}, {"Adwaita", Scheme::light}, {"Adwaita:light", Scheme::light},
        {"Darkroom", Scheme::light},  // a name, not a variant
    };
    for (const auto& [value, scheme] : gtkThemes) EXPECT_EQ(Appearance::fromGtkTheme(value), scheme) << value;
    EXPECT_EQ(Appearance::fromPortalValue(0), Scheme::noPreference);
    EXPECT_EQ(Appearance::fromPortalValue(1), Scheme::dark);
    EXPECT_EQ(Appearance::fromPortalValue(2), Scheme::light);
    EXPECT_EQ(Appearance::fromPortalValue(7), Scheme::noPreference);
}

// Dark on a light platform: Fusion under the dark palette, Murmly's accent kept; light again: the
// platform's own style and palette come back.
TEST(AppearanceTest, DarkIsAppliedOverALightPlatformAndUndoneWithoutATrace) {
    const QString style = Appearance::styleName();
    const QColor window = QApplication::palette().color(QPalette::Window);
    ASSERT_FALSE(Appearance::isDark(QApplication::palette())) << "the test platform is light";
    Appearance::apply(Scheme::dark);
    EXPECT_TRUE(Appearance::isDark(QApplication::palette()));
    EXPECT_EQ(Appearance::styleName(), "fusion");
    EXPECT_EQ(QApplication::palette().color(QPalette::Highlight), Color::warmAccent());
    const QPalette dark = QApplication::palette();
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        EXPECT_GE(Color::contrastRatio(dark.color(QPalette::Active, role), dark.color(QPalette::Window)), 7.0);
        EXPECT_GE(Color::contrastRatio(dark.color(QPalette::Disabled, role), dark.color(QPalette::Window)), Color::textContrast);
    }
    Appearance::apply(Scheme::light);
    EXPECT_EQ(Appearance::styleName(), style);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), window);
    EXPECT_EQ(QApplication::palette().color(QPalette::Highlight), Color::warmAccent());
    Appearance::apply(Scheme::noPreference);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), window);
}

}  // namespace
}  // namespace murmly
