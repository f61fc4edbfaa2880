// Text contrast measured on the rendered pixels of the status pill and the menu-bar window, in a
// light and the dark appearance: every piece of text must stand out 4.5:1 from what is behind it
// (WCAG AA), the pill's 9 px labels included, also without a compositor (where whatever is
// behind the translucent pill shows as black), and the small captions of Settings, History and the
// onboarding on the card or row they sit on. Controls likewise: the edge of a check box or a
// text field and the symbol on a button must stand out 3:1 (WCAG's non-text contrast).
#include "Murmly/Core/RecordingState.hpp"
#include "Murmly/Core/Settings.hpp"
#include "Murmly/Pipeline/HistoryService.hpp"
#include "Murmly/Pipeline/HotkeyService.hpp"
#include "Murmly/Views/History/HistoryView.hpp"
#include "Murmly/Views/Onboarding/WarmCardWidget.hpp"
#include "Murmly/Views/Settings/ModeCard.hpp"
#include "Murmly/Views/Widgets/ShortcutRecorder.hpp"
#include "Murmly/Views/Widgets/SystemStyle.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/DictationOrchestrator.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/ViewModels/CheckForUpdatesViewModel.hpp"
#include "Murmly/Views/MenuBar/MenuBarView.hpp"
#include "Murmly/Engines/STTModel.hpp"
#include "Murmly/Views/Settings/GeneralSettingsView.hpp"
#include "Murmly/Views/Settings/ModelCard.hpp"
#include "Murmly/Views/Settings/ProviderCard.hpp"
#include "Platform/LoginItem/LoginItem.hpp"
#include "Murmly/Views/StatusPill/StatusBarView.hpp"
#include "Murmly/Views/Widgets/Appearance.hpp"
#include "Murmly/Views/Widgets/Color.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"
#include "ViewTestSupport.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QStyle>
#include <QStyleOptionButton>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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

constexpr double controlContrast = 3.0;

// The first run of columns in `area` (left to right) holding anything that differs from the
// area's background: the leading symbol of a button.
QRect firstInkRun(const QImage& image, const QRect& area) {
    const QColor background = backgroundOf(image, area);
    int first = -1;
    for (int x = area.left(); x <= area.right(); ++x) {
        bool ink = false;
        for (int y = area.top(); y <= area.bottom() && !ink; ++y) {
            ink = Color::contrastRatio(QColor::fromRgb(image.pixel(x, y)), background) > 1.05;
        }
        if (ink && first < 0) first = x;
        if (!ink && first >= 0) return QRect(first, area.top(), x - first, area.height());
    }
    return {};
}

// The most frequent colour of the band `width` pixels wide around `rect`: what the control is on.
QColor aroundOf(const QImage& image, const QRect& rect, int width = 3) {
    std::map<QRgb, int> counts;
    const QRect outer = rect.adjusted(-width, -width, width, width).intersected(image.rect());
    for (int y = outer.top(); y <= outer.bottom(); ++y) {
        for (int x = outer.left(); x <= outer.right(); ++x) {
            if (!rect.contains(x, y)) ++counts[image.pixel(x, y) | 0xff000000u];
        }
    }
    QRgb most = 0;
    int best = -1;
    for (const auto& [colour, count] : counts) {
        if (count > best) std::tie(most, best) = std::pair(colour, count);
    }
    return QColor::fromRgb(most);
}

// The contrast of a control's edge: the most distinct pixel of the ring (two pixels wide) along
// the inside of `rect`, against the background around it.
double edgeContrast(const QImage& image, const QRect& rect, const QColor& around) {
    double best = 1;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const bool ring = x - rect.left() < 2 || rect.right() - x < 2 || y - rect.top() < 2 || rect.bottom() - y < 2;
            if (ring) best = std::max(best, Color::contrastRatio(QColor::fromRgb(image.pixel(x, y)), around));
        }
    }
    return best;
}

// The General tab's check boxes, unchecked and checked, and a text field: their edges stand out
// from the window, and a check mark from its box, in light and dark.
TEST(TextContrastTest, CheckBoxesAndFieldsAreSeenInLightAndDark) {
    const auto folder = std::filesystem::temp_directory_path() / ("contrast-autostart-" + std::to_string(::getpid()));
    for (const bool dark : {false, true}) {
        AppearanceScope scope(dark);
        const std::string where = dark ? "dark" : "light";
        auto loginItem = std::make_shared<loginitem::LoginItem>(folder, "/usr/bin/murmly");
        GeneralSettingsView view(foundation::UserDefaults::standard(), loginItem);
        auto* field = new QLineEdit(&view);
        field->setObjectName("a text field");
        field->setGeometry(10, 10, 120, 26);
        view.resize(600, 600);
        view.show();
        QApplication::processEvents();
        const auto boxes = view.findChildren<QCheckBox*>();
        ASSERT_FALSE(boxes.empty());
        for (const bool checked : {false, true}) {
            for (QCheckBox* box : boxes) {
                QSignalBlocker quiet(box);  // looks only: no setting changes
                box->setChecked(checked);
            }
            QApplication::processEvents();
            const QImage image = view.grab().toImage();
            for (QCheckBox* box : boxes) {
                if (!box->isVisible()) continue;
                QStyleOptionButton option;
                option.initFrom(box);
                const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box)
                                            .translated(box->mapTo(&view, QPoint(0, 0)));
                const QColor around = aroundOf(image, indicator);
                const std::string name = where + ", " + (checked ? "checked " : "unchecked ") + box->text().toStdString();
                EXPECT_GE(edgeContrast(image, indicator, around), controlContrast) << name << ": the box's edge";
                if (checked) {
                    const QRect inside = indicator.adjusted(3, 3, -3, -3);
                    EXPECT_GE(textContrast(image, inside), controlContrast) << name << ": the check mark";
                }
            }
            const QRect fieldArea(field->mapTo(&view, QPoint(0, 0)), field->size());
            EXPECT_GE(edgeContrast(image, fieldArea, aroundOf(image, fieldArea)), controlContrast)
                << where << ": the text field's edge";
        }
    }
    std::filesystem::remove_all(folder);
}

// The empty circle of a card not chosen (the Transcription tab's models, the AI tab's providers)
// is a control's edge like a check box's: 3:1 from the window, in light and dark.
TEST(TextContrastTest, TheCardsEmptySelectionCirclesAreSeenInLightAndDark) {
    for (const bool dark : {false, true}) {
        AppearanceScope scope(dark);
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        column->addWidget(new ProviderCard(LLMProviderType::openai, nullptr));
        column->addWidget(new ModelCard({STTModel::whisperLargeV3Turbo(), false, false, {}, {}}));
        window.resize(460, 200);
        window.show();
        QApplication::processEvents();
        const QImage image = window.grab().toImage();
        for (QLabel* mark : window.findChildren<QLabel*>("selectionMark")) {
            ASSERT_EQ(mark->property("symbolName").toString(), "circle");
            const QRect area(mark->mapTo(&window, QPoint(0, 0)), mark->size());
            EXPECT_GE(textContrast(image, area), controlContrast)
                << (dark ? "dark, " : "light, ") << mark->parentWidget()->parentWidget()->objectName().toStdString();
        }
    }
}

// A window as the application shows it, and where its small text is (in the window's pixels).
struct ShownText {
    std::shared_ptr<void> keep;  // what the window needs alive: destroyed after it
    std::shared_ptr<QWidget> window;
    std::vector<std::pair<std::string, QRect>> texts;
};

QRect areaOf(const QWidget* widget, const QWidget* window) { return {widget->mapTo(window, QPoint(0, 0)), widget->size()}; }

ShownText shown(std::shared_ptr<QWidget> window, QSize size) {
    window->resize(size);
    window->show();
    QApplication::processEvents();
    return {{}, std::move(window), {}};
}

// A transcription model's card, chosen, with its facts line; and one whose download failed.
ShownText transcriptionCards() {
    auto window = std::make_shared<QWidget>();
    auto* column = new QVBoxLayout(window.get());
    column->addWidget(new ModelCard({STTModel::whisperLargeV3Turbo(), true, false, {}, {}}));
    auto* failedCard = new ModelCard({STTModel::whisperLargeV3Turbo(), true, false, {}, std::string("no connection")});
    column->addWidget(failedCard);
    ShownText result = shown(window, {460, 240});
    for (const char* fact : {"~1-2s", "99+ languages"}) {
        result.texts.emplace_back(fact, areaOf(test::findLabel(*window, fact), window.get()));
    }
    // The word, right of its warning symbol.
    const QLabel* failed = failedCard->findChild<QLabel*>("failedLabel");
    result.texts.emplace_back("Failed", areaOf(failed, window.get()).adjusted(failed->fontMetrics().height() + 4, 0, 0, 0));
    return result;
}

// The History window with two dictations, the newer chosen: each row's age, and the captions of
// the chosen one's detail.
ShownText historyWindow() {
    struct Store {
        test::TemporaryHistoryStore store;
        HistoryService history;
    };
    auto kept = std::make_shared<Store>();
    kept->history.setModelContext(&kept->store.context());
    const auto older = kept->store.add("an older note", std::nullopt, 30);
    const auto newer = kept->store.add("the newer note", std::nullopt, 4);
    auto view = std::make_shared<HistoryView>(kept->history);
    view->setClock([] { return test::TemporaryHistoryStore::now(); });
    view->selectRecord(newer);
    ShownText result = shown(view, {700, 500});
    result.keep = std::shared_ptr<void>(kept, kept.get());
    QListView* list = view->listView();
    const QFontMetrics caption(SystemStyle::font(SystemStyle::TextStyle::caption2));
    for (int row = 0; row < list->model()->rowCount(); ++row) {
        // The age ends the row's last line, 10 px from its right; 20 px of it, clear of the language.
        const QRect rowArea = list->visualRect(list->model()->index(row, 0)).translated(list->viewport()->mapTo(view.get(), QPoint()));
        const int line = caption.height() + 4;
        const int top = rowArea.bottom() - 8 - line;
        result.texts.emplace_back("the age of row " + std::to_string(row), QRect(rowArea.right() - 30, top, 20, line));
        // The language follows the engine's badge (its name with 6 px each side) 8 px on.
        const auto& record = row == 0 ? newer : older;  // newest first
        const int language = rowArea.left() + 10 + caption.horizontalAdvance(QString::fromStdString(record->engineName())) + 12 + 8;
        result.texts.emplace_back("the language of row " + std::to_string(row),
                                  QRect(language, top, caption.horizontalAdvance(QString::fromStdString(record->language())), line));
    }
    for (QLabel* label : view->detailColumn()->findChildren<QLabel*>()) {
        if (label->objectName() == "label" || label->objectName() == "timestamp") {
            result.texts.emplace_back("detail " + label->text().toStdString(), areaOf(label, view.get()));
        }
    }
    return result;
}

// The onboarding's secondary text (facts, the offline explanation) on the chosen card and on a
// card not chosen.
ShownText onboardingCards() {
    auto window = std::make_shared<QWidget>();
    window->setStyleSheet(QString("background: %1;").arg(Color::warmBackground().name()));
    auto* row = new QHBoxLayout(window.get());
    std::vector<QLabel*> labels;
    for (const bool chosen : {true, false}) {
        auto* card = new WarmCardWidget;
        card->setSelected(chosen);
        auto* column = new QVBoxLayout(card);
        labels.push_back(warmLabel("No connection to the model server.", Color::warmSecondaryText(),
                                   SystemStyle::font(SystemStyle::TextStyle::caption2), card));
        column->addWidget(labels.back());
        row->addWidget(card);
    }
    ShownText result = shown(window, {520, 120});
    result.texts.emplace_back("on the chosen card", areaOf(labels[0], window.get()));
    result.texts.emplace_back("on a card not chosen", areaOf(labels[1], window.get()));
    return result;
}

// The Hotkeys tab's Toggle Mode card, on, refusing a paste key the user pressed in its recorder.
ShownText hotkeysCard() {
    struct Kept {
        std::filesystem::path file = std::filesystem::temp_directory_path() / ("contrast-hotkeys-" + std::to_string(::getpid()) + ".json");
        foundation::UserDefaults defaults{file};
        ~Kept() { std::filesystem::remove(file); }
    };
    auto kept = std::make_shared<Kept>();
    auto card = std::make_shared<ModeCard>("mic.badge.plus", "Toggle Mode", "Press once to start, press again to stop",
                                           HotkeyService::toggleRecordingName, Settings::toggleModeEnabled,
                                           kept->defaults, hotkeys::GlobalHotkeys::shared());
    ShownText result = shown(card, {460, 160});
    card->recorder()->startRecording();
    QTest::keyClick(card->recorder(), Qt::Key_V, Qt::ControlModifier);
    QApplication::processEvents();
    result.keep = kept;
    auto* error = card->findChild<QLabel*>("recorderError");
    EXPECT_TRUE(error->isVisible());
    result.texts.emplace_back(error->text().toStdString(), areaOf(error, card.get()));
    return result;
}

// Captions under 18 pt read 4.5:1 on the fill they are drawn on, in light and dark.
TEST(TextContrastTest, SmallTextReadsOnTheCardOrRowItSitsOn) {
    const std::pair<const char*, std::function<ShownText()>> cases[] = {
        {"Transcription card", transcriptionCards},
        {"History", historyWindow},
        {"onboarding", onboardingCards},
        {"Hotkeys card", hotkeysCard},
    };
    for (const bool dark : {false, true}) {
        AppearanceScope scope(dark);
        for (const auto& [name, show] : cases) {
            const ShownText shownText = show();
            ASSERT_FALSE(shownText.texts.empty()) << name;
            const QImage image = shownText.window->grab().toImage();
            for (const auto& [text, area] : shownText.texts) {
                EXPECT_GE(textContrast(image, area), Color::textContrast)
                    << (dark ? "dark, " : "light, ") << name << ": " << text;
            }
        }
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
                // Unavailable (no speech model), its symbol still shows what the button is for.
                record->setEnabled(false);
                const QImage disabled = view.grab().toImage();
                const QRect symbol = firstInkRun(disabled, area.adjusted(4, 4, -4, -4));
                ASSERT_FALSE(symbol.isEmpty()) << where;
                EXPECT_GE(textContrast(disabled, symbol), controlContrast) << where << ": the unavailable button's symbol";
                record->setEnabled(true);
            }
            state.setRecordingState(RecordingState::idle);
        }
        std::filesystem::remove(file);
    }
}

}  // namespace
}  // namespace murmly
