// Text contrast measured on the rendered pixels of the status pill and the menu-bar window, in a
// light and the dark appearance: every piece of text must stand out 4.5:1 from what is behind it
// (WCAG AA), the pill's 9 px labels included, also without a compositor (where whatever is
// behind the translucent pill shows as black).
#include "Murmly/Core/RecordingState.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/DictationOrchestrator.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/ViewModels/CheckForUpdatesViewModel.hpp"
#include "Murmly/Views/MenuBar/MenuBarView.hpp"
#include "Murmly/Views/StatusPill/StatusBarView.hpp"
#include "Murmly/Views/Widgets/Appearance.hpp"
#include "Murmly/Views/Widgets/Color.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"
#include "ViewTestSupport.hpp"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <unistd.h>

namespace murmly {
namespace {

// Puts the application under the light or dark appearance, as a desktop asking for it does, for
// one test; then back to the platform's own.
class AppearanceScope {
public:
    explicit AppearanceScope(bool dark) { Appearance::apply(dark ? Appearance::Scheme::dark : Appearance::Scheme::light); }
    ~AppearanceScope() { Appearance::apply(Appearance::Scheme::noPreference); }
};

// The most frequent colour of `area`: the background text is drawn on.
QColor backgroundOf(const QImage& image, const QRect& area) {
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
    }
    QRgb most = 0;
    int best = -1;
    for (const auto& [colour, count] : counts) {
        if (count > best) std::tie(most, best) = std::pair(colour, count);
    }
    return QColor::fromRgb(most);
}

// The contrast of the text in `area`: its most distinct pixel (the core of a glyph stroke)
// against the background.
double textContrast(const QImage& image, const QRect& area) {
    const QColor background = backgroundOf(image, area);
    double best = 1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            best = std::max(best, Color::contrastRatio(QColor::fromRgb(image.pixel(x, y)), background));
        }
    }
    return best;
}

// The pill as drawn over `behind`, with its labels found as the runs of columns below the chips
// where anything differs from the pill's colour.
void expectReadablePillLabels(StatusBarView& pill, const QColor& behind, const std::string& where) {
    pill.resize(pill.sizeHint());
    QImage image(pill.size(), QImage::Format_ARGB32);
    image.fill(behind);
    {
        QPainter painter(&image);
        pill.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    const QRect pillArea = pill.pillRect().toAlignedRect();
    const int labelTop = pillArea.top() + 12 + StatusBarView::chipDiameter + 2;  // below the chips
    const QRect band(pillArea.left() + 12, labelTop, pillArea.width() - 24, pillArea.bottom() - 3 - labelTop);
    const QColor background = backgroundOf(image, band);
    std::vector<std::pair<int, int>> labels;  // first and last column
    for (int x = band.left(); x <= band.right(); ++x) {
        bool ink = false;
        for (int y = band.top(); y <= band.bottom() && !ink; ++y) {
            ink = Color::contrastRatio(QColor::fromRgb(image.pixel(x, y)), background) > 1.2;
        }
        if (!ink) continue;
        if (!labels.empty() && x - labels.back().second <= 4) {
            labels.back().second = x;
        } else {
            labels.emplace_back(x, x);
        }
    }
    ASSERT_EQ(labels.size(), pill.stages().size()) << where;
    for (const auto& [first, last] : labels) {
        const QRect label(first, band.top(), last - first + 1, band.height());
        EXPECT_GE(textContrast(image, label), Color::textContrast) << where << ", label at x " << first;
    }
}

TEST(TextContrastTest, ThePillsLabelsReadInEveryStateOnAnyBackground) {
    for (const bool dark : {false, true}) {
        AppearanceScope scope(dark);
        for (const QColor& behind : {QColor(Qt::black), QColor(Qt::white), QColor("#3465a4")}) {
            const std::string where = std::string(dark ? "dark" : "light") + " over " + behind.name().toStdString();
            // Pending steps ahead.
            StatusBarView recording(RecordingState::transcribing, 0, true, {});
            expectReadablePillLabels(recording, behind, where + ", transcribing");
            // A failed step in red.
            StatusBarView failed(RecordingState::enhancing, 0, true, {});
            failed.markFailed();
            expectReadablePillLabels(failed, behind, where + ", enhancement failed");
        }
    }
}

TEST(TextContrastTest, TheMenuWindowsTextAndRecordButtonRead) {
    const auto file = std::filesystem::temp_directory_path() / ("contrast-" + std::to_string(::getpid()) + ".json");
    for (const bool dark : {false, true}) {
        AppearanceScope scope(dark);
        {
            foundation::UserDefaults defaults(file);
            defaults.set("llmEnabled", true);
            defaults.set("llmProvider", "claude");
            defaults.set("claude_api_key_exists", true);
            AppState state;
            ErrorPresenter presenter;
            STTEngineRegistry registry(std::make_shared<test::SilentEngine>(), std::make_shared<test::SilentEngine>(), defaults);
            DictationOrchestrator orchestrator(state, presenter, registry,
                                               DictationOrchestrator::standardServices(hotkeys::GlobalHotkeys::shared(), defaults),
                                               {[] {}, [] { return std::vector<float>(); },
                                                [](const std::string&, bool, std::stop_token) {}});
            CheckForUpdatesViewModel updater(defaults, std::make_unique<test::NoUpdateDriver>());
            MenuBarView view(orchestrator, updater, state, presenter, defaults);
            for (const RecordingState recordingState : {RecordingState::idle, RecordingState::recording}) {
                state.setRecordingState(recordingState);
                view.show();
                view.adjustSize();
                QApplication::processEvents();
                const QImage image = view.grab().toImage();
                const std::string where = std::string(dark ? "dark " : "light ") + std::string(toString(recordingState));
                for (QLabel* label : view.findChildren<QLabel*>()) {
                    if (!label->isVisible() || label->text().isEmpty()) continue;
                    const QRect area(label->mapTo(&view, QPoint(0, 0)), label->size());
                    EXPECT_GE(textContrast(image, area), Color::textContrast)
                        << where << ": " << label->text().toStdString();
                }
                QPushButton* record = view.recordButton();
                const QRect area(record->mapTo(&view, QPoint(0, 0)), record->size());
                EXPECT_GE(textContrast(image, area.adjusted(4, 4, -4, -4)), Color::textContrast)
                    << where << ": " << record->text().toStdString();
            }
            state.setRecordingState(RecordingState::idle);
        }
        std::filesystem::remove(file);
    }
}

}  // namespace
}  // namespace murmly
