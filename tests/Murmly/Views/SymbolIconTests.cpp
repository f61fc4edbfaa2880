#include "Murmly/Core/LLMProviderType.hpp"
#include "Murmly/Views/Settings/ProviderCard.hpp"
#include "Murmly/Views/Settings/SettingsTab.hpp"
#include "Murmly/Views/StatusPill/StatusBarView.hpp"
#include "Murmly/Views/Widgets/SymbolIcon.hpp"

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace murmly {
namespace {

// Counts the pixels a symbol paints into a clear 48-pixel square.
int paintedPixels(const QString& name) {
    QImage image(48, 48, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        SymbolIcon::paint(painter, QRectF(0, 0, 48, 48), name, Qt::black);
    }
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) count += qAlpha(image.pixel(x, y)) > 0;
    return count;
}

// Every symbol name a view passes as a literal to something that draws a symbol, read from the
// view sources so that a new call with a misspelt or undrawn name fails here, not on screen.
std::set<std::string> symbolNamesInViewSources() {
    const std::regex call(R"((SymbolIcon::\w+|symbolLabel|symbolLabelPair|setSymbol|CardHeader|ModeCard|iconButton)\(([^,;]*))");
    const std::regex literal(R"re("([a-z][a-z0-9.]*)")re");
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(MURMLY_SOURCE_DIR) / "Murmly")) {
        if (entry.path().extension() != ".cpp") continue;
        std::ifstream file(entry.path());
        std::stringstream text;
        text << file.rdbuf();
        const std::string source = text.str();
        for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it) {
            const std::string argument = (*it)[2];
            for (std::sregex_iterator lit(argument.begin(), argument.end(), literal); lit != end; ++lit)
                names.insert((*lit)[1]);
        }
    }
    return names;
}

TEST(SymbolIconTest, EverySymbolTheViewsNameIsDrawn) {
    std::set<std::string> names = symbolNamesInViewSources();
    // The scan must see the calls it exists for, or it would pass by finding nothing.
    for (const char* expected : {"trash", "mic.badge.plus", "hand.tap", "character.bubble", "checkmark.circle.fill",
                                 "xmark.circle.fill", "exclamationmark.triangle.fill"})
        EXPECT_TRUE(names.count(expected)) << expected << " not found in the view sources";
    for (SettingsTab tab : {SettingsTab::general, SettingsTab::hotkeys, SettingsTab::transcription, SettingsTab::ai,
                            SettingsTab::about})
        names.insert(icon(tab).toStdString());
    for (LLMProviderType provider :
         {LLMProviderType::none, LLMProviderType::local, LLMProviderType::claude, LLMProviderType::openai})
        names.insert(ProviderCard::symbol(provider).toStdString());
    for (int stage = 0; stage < 4; ++stage)
        names.insert(std::string(StatusBarView::symbolName(static_cast<StatusBarView::Stage>(stage))));
    for (const std::string& name : names) {
        const QString symbol = QString::fromStdString(name);
        EXPECT_TRUE(SymbolIcon::isKnown(symbol)) << name;
        EXPECT_GT(paintedPixels(symbol), 20) << name << " draws (almost) nothing";
    }
}

TEST(SymbolIconTest, AnUnknownNameDrawsNothingAndEveryKnownNameDrawsSomething) {
    EXPECT_FALSE(SymbolIcon::isKnown("no.such.symbol"));
    EXPECT_EQ(paintedPixels("no.such.symbol"), 0);
    EXPECT_FALSE(SymbolIcon::names().isEmpty());
    for (const QString& name : SymbolIcon::names()) EXPECT_GT(paintedPixels(name), 20) << name.toStdString();
}

// The theme may lack any icon, so our own SVG must draw every symbol by itself; theme icons are
// tinted, so only monochrome symbolic ones may be named.
TEST(SymbolIconTest, EverySymbolHasItsOwnSvgAndOnlySymbolicThemeIcons) {
    for (const QString& name : SymbolIcon::names()) {
        QSvgRenderer svg(QStringLiteral(":/symbols/%1.svg").arg(name));
        ASSERT_TRUE(svg.isValid()) << name.toStdString();
        QImage image(48, 48, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            svg.render(&painter, QRectF(0, 0, 48, 48));
        }
        int count = 0;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 48; ++x) count += qAlpha(image.pixel(x, y)) > 0;
        EXPECT_GT(count, 20) << name.toStdString();
        const QString theme = SymbolIcon::themeName(name);
        EXPECT_TRUE(theme.isEmpty() || theme.endsWith("-symbolic")) << theme.toStdString();
    }
}

TEST(SymbolIconTest, ASelectedIconTurnsWhiteSoItShowsOnTheHighlight) {
    const QIcon icon = SymbolIcon::icon("keyboard", QColor(0, 122, 255));
    const auto brightest = [&](QIcon::Mode mode) {
        const QImage image = icon.pixmap(QSize(32, 32), mode).toImage();
        int best = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) == 255) best = std::max(best, qRed(image.pixel(x, y)));
        return best;
    };
    EXPECT_EQ(brightest(QIcon::Normal), 0);
    EXPECT_EQ(brightest(QIcon::Selected), 255);
}

TEST(SymbolIconTest, ASymbolLabelKeepsItsPlainTextAndRoomForTheSymbol) {
    SymbolLabel plain;
    plain.setText("Ready");
    const int plainWidth = plain.sizeHint().width();
    SymbolLabel led;
    led.setText("Ready");
    led.setSymbol("checkmark.circle.fill", Qt::darkGreen);
    EXPECT_EQ(led.text(), "Ready");
    EXPECT_EQ(led.symbol(), "checkmark.circle.fill");
    EXPECT_GT(led.sizeHint().width(), plainWidth + led.fontMetrics().height() / 2);
    led.setSymbol("", Qt::darkGreen);
    EXPECT_EQ(led.sizeHint().width(), plainWidth);
}

}  // namespace
}  // namespace murmly
