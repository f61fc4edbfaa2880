#include "Murmly/Core/LLMProviderType.hpp"
#include "Murmly/Views/Settings/ProviderCard.hpp"
#include "Murmly/Views/Settings/SettingsTab.hpp"
#include "Murmly/Views/StatusPill/StatusBarView.hpp"
#include "Murmly/Views/Widgets/SymbolIcon.hpp"

#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <unistd.h>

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
    const std::regex call(R"((SymbolIcon::\w+|symbolLabel|symbolLabelPair|setSymbol|makeSymbol|CardHeader|ModeCard|iconButton)\(([^,;]*))");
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

// Our own drawing of a symbol at `pixels`, in black.
QImage ownSymbol(const QString& name, int pixels) {
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QSvgRenderer(QStringLiteral(":/symbols/%1.svg").arg(name)).render(&painter, QRectF(0, 0, pixels, pixels));
    return image;
}

// The separate marks row y crosses: runs of pixels at least half covered.
int marksInRow(const QImage& image, int y) {
    int runs = 0;
    bool inMark = false;
    for (int x = 0; x < image.width(); ++x) {
        const bool ink = qAlpha(image.pixel(x, y)) >= 128;
        runs += ink && !inMark;
        inMark = ink;
    }
    return runs;
}

// The menu header and the settings sidebar draw these at 16 px: the waveform's bars must stay
// apart and the keyboard must show keys, not blur into a diamond or an empty box.
TEST(SymbolIconTest, WaveformAndKeyboardStayLegibleAtSixteenPixels) {
    const QImage waveform = ownSymbol("waveform", 16);
    EXPECT_EQ(marksInRow(waveform, 8), 5);
    const QImage keyboard = ownSymbol("keyboard", 16);
    EXPECT_EQ(marksInRow(keyboard, 6), 5);  // frame, three keys, frame
    EXPECT_EQ(marksInRow(keyboard, 9), 3);  // frame, space bar, frame
}

// A desktop theme may draw an icon of the same name as something else (Adwaita's
// "dialog-information" is a lightbulb, its "web-browser" a compass): those symbols stay our own,
// while a theme icon of the same meaning is still used.
TEST(SymbolIconTest, UnderADesktopThemeSymbolsKeepTheirMeaning) {
    const std::filesystem::path root = std::filesystem::temp_directory_path() / ("murmly-icon-theme-" + std::to_string(::getpid()));
    const std::filesystem::path folder = root / "fake" / "scalable";
    std::filesystem::create_directories(folder);
    std::ofstream(root / "fake" / "index.theme")
        << "[Icon Theme]\nName=Fake\nDirectories=scalable\n\n[scalable]\nSize=16\nType=Scalable\nMinSize=8\nMaxSize=512\n";
    const char* square = R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16"/></svg>)";
    for (const char* name : {"dialog-information-symbolic", "web-browser-symbolic", "emblem-system-symbolic"}) {
        std::ofstream(folder / (std::string(name) + ".svg")) << square;
    }
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString themeName = QIcon::themeName();
    QIcon::setThemeSearchPaths({QString::fromStdString(root.string())});
    QIcon::setThemeName("fake");
    ASSERT_TRUE(QIcon::hasThemeIcon("dialog-information-symbolic"));
    const auto drawn = [](const QString& name) { return SymbolIcon::pixmap(name, 24, Qt::black).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied); };
    EXPECT_EQ(qAlpha(drawn("gear").pixel(0, 0)), 255);  // the theme's square: the theme is in use
    EXPECT_EQ(drawn("info.circle"), ownSymbol("info.circle", 24));
    EXPECT_EQ(drawn("globe"), ownSymbol("globe", 24));
    QIcon::setThemeName(themeName);
    QIcon::setThemeSearchPaths(searchPaths);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace murmly
