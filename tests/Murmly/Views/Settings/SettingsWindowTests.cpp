#include "Murmly/Engines/ModelManager.hpp"
#include "tests/support/QtTestEnvironment.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Enhancement/LocalLLMModelManager.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/Pipeline/HotkeyService.hpp"
#include "tests/support/ManualViewClock.hpp"
#include "tests/support/DesktopSession.hpp"
#include "Murmly/Views/Settings/APIKeyField.hpp"
#include "Murmly/Views/Settings/GeneralSettingsView.hpp"
#include "Murmly/Views/Settings/LLMSettingsView.hpp"
#include "Murmly/Views/Settings/ProviderCard.hpp"
#include "Murmly/Views/Settings/HotkeySettingsView.hpp"
#include "Murmly/Views/Settings/ModeCard.hpp"
#include "Murmly/Views/Settings/ModelCard.hpp"
#include "Murmly/Views/Settings/STTSettingsView.hpp"
#include "Murmly/Views/Settings/SettingsView.hpp"
#include "Murmly/Views/Widgets/ShortcutRecorder.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"
#include "Platform/LoginItem/LoginItem.hpp"
#include "Sonaric/ModelStore/ModelRegistry.hpp"

#include <gtest/gtest.h>
#include <QImage>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextLayout>
#include <QScrollArea>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace murmly {
namespace {

// The whole window over test services: a model folder of its own, no X display, a manual clock.
struct Services {
    std::filesystem::path root = std::filesystem::temp_directory_path() / ("murmly-window-" + std::to_string(::getpid()));
    ManualViewClock clock;
    hotkeys::GlobalHotkeys hotkeys{":99999"};
    ModelManager models;
    STTEngineRegistry registry{nullptr, nullptr, foundation::UserDefaults::standard()};
    LocalLLMModelManager local{foundation::UserDefaults::standard(), [](const languagemodel::ModelConfiguration&) -> std::shared_ptr<languagemodel::ModelContainer> {
                                   throw std::runtime_error("offline");
                               },
                               [this] { return std::optional(root / "cache"); }};
    ErrorPresenter presenter;

    ViewServices view() {
        HotkeyService::defineShortcuts(hotkeys, foundation::UserDefaults::standard());
        ViewServices services;
        services.defaults = &foundation::UserDefaults::standard();
        services.clock = &clock;
        services.keyChecker = [](APIKeyProvider, std::function<void(KeyCheckResult)>) {};
        services.apiKeys = testing::apiKeys();
        services.hotkeys = &hotkeys;
        services.modelManager = &models;
        services.registry = &registry;
        services.localModelManager = &local;
        services.loginItem = std::make_shared<loginitem::LoginItem>(root / "autostart", "/usr/bin/murmly");
        return services;
    }
    // A build that ships the Parakeet model (any folder will do: the views only ask whether it
    // exists), or one that fetches it.
    explicit Services(bool shipsParakeet = true)
        : models{ModelManager::Locations{root / "data", shipsParakeet ? std::optional(shippedModel(root)) : std::nullopt}} {}
    static std::filesystem::path shippedModel(const std::filesystem::path& root) {
        std::filesystem::create_directories(root / "shipped");
        return root / "shipped";
    }
    ~Services() { std::filesystem::remove_all(root); }
};

// The lines `label` is drawn in at its width.
QStringList wrappedLines(const QLabel& label) {
    QTextLayout layout(label.text(), label.font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(label.contentsRect().width());
        lines << label.text().mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

// A failure's sentence on a card of the real window: across the card under its title row, at
// most two lines, and the card's rows as close together as on any other card.
void expectOneFailureLine(const QLabel& sentence, const QWidget& card, const std::string& where) {
    ASSERT_TRUE(sentence.isVisible()) << where;
    const QStringList lines = wrappedLines(sentence);
    EXPECT_LE(lines.size(), 2) << where << ": " << lines.join(" | ").toStdString();
    EXPECT_LE(sentence.height(), sentence.contentsMargins().top() + sentence.contentsMargins().bottom() +
                                     2 * sentence.fontMetrics().lineSpacing() + 2)
        << where;
    EXPECT_GT(sentence.width(), card.width() * 3 / 4) << where << ": it runs across the card";
    EXPECT_GT(sentence.mapTo(&card, QPoint(0, 0)).y(), card.findChild<QLabel*>("cardTitle")->mapTo(&card, QPoint()).y())
        << where << ": under the title row";
}

// Moved through with the keyboard, the sidebar's current row shows its highlight alone: no focus
// frame is drawn inside it.
TEST(SettingsWindow, TheSidebarsCurrentRowHasNoFocusFrameInItsHighlight) {
    Services services;
    SettingsView view(services.view(), services.presenter, nullptr);
    view.show();
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    view.sidebar()->setFocus(Qt::TabFocusReason);
    // Moved to with Tab and Shift+Tab, as a keyboard user does: the style draws focus from now on.
    QTest::keyClick(view.sidebar(), Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(QApplication::focusWidget(), view.sidebar());
    QTest::keyClick(view.sidebar(), Qt::Key_Down);
    ASSERT_EQ(view.sidebar()->currentRow(), 1);
    QApplication::processEvents();
    const QImage image = view.sidebar()->viewport()->grab().toImage();
    const QRect row = view.sidebar()->visualItemRect(view.sidebar()->item(1));
    const QColor highlight = QColor::fromRgb(image.pixel(row.left() + 8, row.center().y()));
    // The symbol and the words are lighter than the highlight; a focus frame is a darker line.
    // The rounded corners, which blend with the window, are left out.
    constexpr int corner = 7;
    int framed = 0;
    for (int y = row.top(); y <= row.bottom(); ++y) {
        for (int x = row.left(); x <= row.right(); ++x) {
            const bool inCorner = (x - row.left() < corner || row.right() - x < corner) &&
                                  (y - row.top() < corner || row.bottom() - y < corner);
            if (!inCorner) framed += QColor::fromRgb(image.pixel(x, y)).lightness() < highlight.lightness() - 6;
        }
    }
    EXPECT_EQ(framed, 0) << "pixels of a frame inside the highlight";
}

TEST(SettingsWindow, OpensOnGeneralAndMakesEachTabAfresh) {
    foundation::UserDefaults::standard().remove("selectedSTTEngine");
    Services services;
    SettingsView view(services.view(), services.presenter, nullptr);
    EXPECT_EQ(view.size(), QSize(600, 420));
    EXPECT_EQ(view.sidebar()->width(), 170);
    EXPECT_EQ(view.selectedTab(), SettingsTab::general);
    EXPECT_EQ(view.sidebar()->currentRow(), 0);
    ASSERT_EQ(view.sidebar()->count(), 5);
    EXPECT_EQ(view.sidebar()->item(3)->text(), "AI Processing");
    EXPECT_NE(view.tabContent()->findChild<GeneralSettingsView*>(), nullptr);

    QWidget* before = view.tabContent();
    view.setSelectedTab(SettingsTab::general);  // the selected row again: nothing changes
    EXPECT_EQ(view.tabContent(), before);

    view.sidebar()->setCurrentRow(2);
    EXPECT_EQ(view.selectedTab(), SettingsTab::transcription);
    // The current row's symbol is drawn in the highlight's text colour, the others in the accent.
    const auto symbolColour = [&](int row) {
        const QImage image = view.sidebar()->item(row)->icon().pixmap(QSize(32, 32)).toImage();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) == 255) return QColor(image.pixel(x, y)).rgb();
        return QColor(Qt::transparent).rgb();
    };
    EXPECT_EQ(symbolColour(2), view.palette().color(QPalette::HighlightedText).rgb());
    EXPECT_NE(symbolColour(0), view.palette().color(QPalette::HighlightedText).rgb());
    auto* tab = view.tabContent()->findChild<STTSettingsView*>();
    ASSERT_NE(tab, nullptr);
    ModelCard* parakeet = tab->card("parakeet-tdt-v2");
    ModelCard* whisper = tab->card("whisper-large-v3-turbo");
    ASSERT_TRUE(parakeet && whisper);
    EXPECT_EQ(ModelCard::status(parakeet->state()), ModelCard::Status::builtIn);
    EXPECT_TRUE(parakeet->state().isSelected);
    EXPECT_EQ(ModelCard::status(whisper->state()), ModelCard::Status::notDownloaded);

    // Tapping an absent model never changes the engine by itself; deleting the active Whisper
    // model falls back to the first other present one.
    whisper->setState({whisper->state().model, false, true, 0.0, {}});  // as if its download ran
    whisper->tap();
    EXPECT_EQ(services.registry.activeEngineType(), STTEngineType::parakeet);
    std::filesystem::create_directories(services.models.modelsDirectory());
    STTModel present = whisper->state().model;
    std::ofstream(services.models.modelPath(present)) << "ggml";
    services.models.refreshDownloadState();
    present.isDownloaded = true;
    tab->onSelect(present);
    EXPECT_EQ(services.registry.activeEngineType(), STTEngineType::whisper);
    EXPECT_FALSE(parakeet->state().isSelected);
    tab->onDelete(present);
    EXPECT_FALSE(std::filesystem::exists(services.models.modelPath(present)));
    EXPECT_EQ(services.registry.activeEngineType(), STTEngineType::parakeet);
    EXPECT_EQ(foundation::UserDefaults::standard().string("selectedSTTEngine"), "parakeet");

    // Screenshots of every tab when asked for (tools/settings-screenshots.sh).
    if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR")) {
        view.show();
        foundation::UserDefaults::standard().set("llmEnabled", true);
        foundation::UserDefaults::standard().set("llmProvider", "claude");
        for (const SettingsTab each : allSettingsTabs()) {
            view.setSelectedTab(each);
            QApplication::processEvents();
            view.grab().save(QDir(dir).filePath(QString("settings-%1.png").arg(QString::fromUtf8(rawValue(each).data()))));
        }
        foundation::UserDefaults::standard().remove("llmEnabled");
        foundation::UserDefaults::standard().remove("llmProvider");
    }
}

// Sway starts no XDG autostart entries: there the General tab says so, with what starts Murmly
// at login instead, in full inside the window; the entry is still written.
TEST(SettingsWindow, GeneralTabOnSwaySaysLaunchAtLoginNeedsSwaysConfiguration) {
    const struct {
        const char* desktop;
        bool sway;
    } sessions[] = {{"GNOME", false}, {"sway", true}, {"sway:wlroots", true}};
    for (const auto& session : sessions) {
        SCOPED_TRACE(session.desktop);
        const test::DesktopSession desktop(session.desktop);
        Services services;
        SettingsView view(services.view(), services.presenter, nullptr);
        view.show();
        QApplication::processEvents();
        QLabel* note = nullptr;
        for (auto* footer : view.tabContent()->findChildren<QLabel*>("sectionFooter")) {
            if (footer->text() == QString::fromUtf8(GeneralSettingsView::launchAtLoginOnSwayNote)) note = footer;
        }
        ASSERT_EQ(note != nullptr && note->isVisible(), session.sway);
        if (!session.sway) continue;
        // The command on one line, as it is typed.
        EXPECT_TRUE(note->text().contains(QString::fromUtf8("\u201cexec\u00a0murmly\u201d"))) << note->text().toStdString();
        EXPECT_TRUE(view.rect().contains(QRect(note->mapTo(&view, QPoint()), note->size())));
        auto* launch = view.tabContent()->findChild<QCheckBox*>("launchAtLogin");
        ASSERT_NE(launch, nullptr);
        launch->click();
        EXPECT_TRUE(std::filesystem::exists(services.root / "autostart" / loginitem::LoginItem::entryFileName));
        if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR")) view.grab().save(QDir(dir).filePath("settings-general-sway.png"));
    }
}

// Offline, a fetched model's card says so in one plain sentence under its title row; its title,
// description and facts keep the spacing of the card beside it, and "640 MB" stays on one line.
TEST(SettingsWindow, TheTranscriptionTabsFailureLineRunsAcrossTheCard) {
    foundation::UserDefaults::standard().remove("selectedSTTEngine");
    Services services(false);  // a build that fetches Parakeet
    const std::string hubBefore = sonaric::ModelRegistry::baseURL();
    sonaric::ModelRegistry::setBaseURL("http://127.0.0.1:1");  // nothing listens there: refused
    SettingsView view(services.view(), services.presenter, nullptr);
    view.show();
    view.setSelectedTab(SettingsTab::transcription);
    auto* tab = view.tabContent()->findChild<STTSettingsView*>();
    ASSERT_NE(tab, nullptr);
    ModelCard* parakeet = tab->card("parakeet-tdt-v2");
    ModelCard* whisper = tab->card("whisper-large-v3-turbo");
    parakeet->tap();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ModelCard::status(parakeet->state()) == ModelCard::Status::failed; }, 60000));
    auto* sentence = parakeet->findChild<QLabel*>("errorText");
    ASSERT_NE(sentence, nullptr);
    const auto header = [](ModelCard* card) { return card->findChild<QLabel*>("cardTitle")->parentWidget(); };
    // The layouts settle, as they do on screen: the card has grown by the sentence.
    QTest::qWaitFor([&] {
        return sentence->isVisible() && header(parakeet)->height() == header(whisper)->height() &&
               parakeet->height() == whisper->height() + sentence->height();
    }, 5000);
    EXPECT_EQ(sentence->text().toStdString(),
              "No connection to the model server. Murmly will download the speech model (640\u00a0MB) when you are online.");
    expectOneFailureLine(*sentence, *parakeet, "transcription");
    for (const QString& line : wrappedLines(*sentence)) {
        EXPECT_FALSE(line.endsWith("640")) << line.toStdString();
        EXPECT_FALSE(line.startsWith("MB")) << line.toStdString();
    }
    // The title rows: the failed card's header is as tall as the other's, so its rows are not
    // pushed apart; the card grows by the sentence alone.
    EXPECT_EQ(header(parakeet)->height(), header(whisper)->height());
    EXPECT_EQ(parakeet->height(), whisper->height() + sentence->height());
    EXPECT_TRUE(sentence->toolTip().contains("127.0.0.1"));  // the details, as a tooltip
    if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR")) {
        view.grab().save(QDir(dir).filePath("settings-transcription-offline.png"));
    }
    sonaric::ModelRegistry::setBaseURL(hubBefore);
}

// The on-device model failed to download: its card offers "Download" again and says why in one
// plain sentence, with the technical text (which names the address) behind "Show Details".
TEST(SettingsWindow, TheAiTabsLocalCardShowsItsFailurePlainly) {
    auto& defaults = foundation::UserDefaults::standard();
    defaults.set("llmEnabled", true);
    defaults.set("llmProvider", "local");
    Services services;
    const std::string address = "https://huggingface.co/mlx-community/Qwen3-1.7B-4bit/resolve/main/config.json";
    LocalLLMModelManager failing(defaults, [&](const languagemodel::ModelConfiguration&) -> std::shared_ptr<languagemodel::ModelContainer> {
                                     throw std::runtime_error("Could not connect to " + address + " (Could not resolve host, "
                                                              "code 6) while downloading " + address);
                                 },
                                 [&] { return std::optional(services.root / "llm"); });
    failing.downloadModel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !failing.isDownloading(); }, 10000));
    ViewServices wiring = services.view();
    wiring.localModelManager = &failing;
    SettingsView view(wiring, services.presenter, nullptr);
    view.show();
    view.setSelectedTab(SettingsTab::ai);
    QApplication::processEvents();
    auto* ai = view.tabContent()->findChild<LLMSettingsView*>();
    ASSERT_NE(ai, nullptr);
    ProviderCard* local = ai->card(LLMProviderType::local);
    EXPECT_EQ(local->statusText(), "Download");
    auto* sentence = local->findChild<QLabel*>("downloadErrorText");
    expectOneFailureLine(*sentence, *local, "ai");
    EXPECT_FALSE(sentence->text().contains("huggingface"));
    // No text on the card shows the address until the user asks for the details.
    for (auto* label : local->findChildren<QLabel*>()) {
        if (label->isVisible()) EXPECT_FALSE(label->text().contains("huggingface")) << label->objectName().toStdString();
    }
    // Equal card widths in the column.
    for (const LLMProviderType other : {LLMProviderType::none, LLMProviderType::claude, LLMProviderType::openai}) {
        EXPECT_EQ(ai->card(other)->width(), local->width());
    }
    if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR")) {
        view.grab().save(QDir(dir).filePath("settings-ai-local-failed.png"));
    }
    QTest::mouseClick(local->findChild<QPushButton*>("showDetailsButton"), Qt::LeftButton);
    EXPECT_TRUE(local->findChild<QLabel*>("detailsLabel")->isVisible());
    defaults.remove("llmEnabled");
    defaults.remove("llmProvider");
}

// Text that cannot be a key is refused with a reason of a sentence or two: wrapped inside the
// Claude card, which keeps to the window (its state and Model menu in sight), and kept until the
// text is changed.
TEST(SettingsWindow, ARefusedKeysReasonWrapsInsideTheWindowAndStaysUntilTheTextChanges) {
    auto& defaults = foundation::UserDefaults::standard();
    defaults.set("llmEnabled", true);
    defaults.set("llmProvider", "claude");
    Services services;
    SettingsView view(services.view(), services.presenter, nullptr);
    view.show();
    view.setSelectedTab(SettingsTab::ai);
    auto* ai = view.tabContent()->findChild<LLMSettingsView*>();
    ASSERT_NE(ai, nullptr);
    ProviderCard* claude = ai->card(LLMProviderType::claude);
    auto* field = claude->findChild<APIKeyField*>();
    ASSERT_NE(field, nullptr);
    auto* viewport = qobject_cast<QScrollArea*>(view.tabContent())->viewport();
    const auto rightEdge = [&](QWidget* widget) { return widget->mapTo(viewport, QPoint(widget->width(), 0)).x(); };
    for (const QString& typed : {QString("my key from the email"), QString(200000, QChar('A'))}) {
        field->startEditing();
        auto* input = field->findChild<QLineEdit*>("keyInput");
        input->setText(typed);
        field->saveKey();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !field->isSaving(); }, 10000));
        auto* reason = field->findChild<QLabel*>("statusLabel");
        ASSERT_NE(reason, nullptr);
        // The layouts settle, as they do on screen: the reason wrapped at the card's width.
        QTest::qWaitFor([&] {
            return reason->isVisible() && reason->sizeHint().width() <= reason->width() &&
                   rightEdge(claude) <= viewport->width();
        }, 5000);
        ASSERT_TRUE(reason->isVisible());
        EXPECT_TRUE(reason->text().startsWith("This is not an API key")) << reason->text().toStdString();
        EXPECT_GE(wrappedLines(*reason).size(), 2) << "one line this long cannot fit the card";
        EXPECT_LE(reason->sizeHint().width(), reason->width());
        for (QWidget* widget : {static_cast<QWidget*>(reason), static_cast<QWidget*>(claude),
                                static_cast<QWidget*>(claude->findChild<QComboBox*>("claudeModel"))}) {
            EXPECT_LE(rightEdge(widget), viewport->width()) << widget->objectName().toStdString() << " runs past the window";
        }
        if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR"); dir && typed.size() < 100) {
            view.grab().save(QDir(dir).filePath("settings-ai-key-refused.png"));
        }
        services.clock.advance(APIKeyField::statusDuration * 10);
        EXPECT_TRUE(reason->isVisible()) << "the reason went before the user changed anything";
        QTest::keyClick(input, Qt::Key_Backspace);
        EXPECT_FALSE(field->statusMessage().has_value());
        EXPECT_FALSE(reason->isVisible());
    }
    defaults.remove("llmEnabled");
    defaults.remove("llmProvider");
}

// Where the desktop's portal carries the shortcuts it owns the keys: the Hotkeys tab says where
// they are changed and its recorders cannot be used; the modes still switch. Otherwise nothing
// new shows.
TEST(SettingsWindow, HotkeysTabSaysWhenTheDesktopOwnsTheShortcuts) {
    auto& defaults = foundation::UserDefaults::standard();
    for (const char* key : {"toggleModeEnabled", "pushToTalkEnabled", "shortcut.toggleRecording", "shortcut.pushToTalk"})
        defaults.remove(key);
    Services services;
    bool throughPortal = false;
    ViewServices wiring = services.view();
    wiring.shortcutsSetByDesktop = [&throughPortal] { return throughPortal; };
    SettingsView view(wiring, services.presenter, nullptr);
    view.show();
    const auto hotkeysTab = [&] {
        view.setSelectedTab(SettingsTab::general);
        view.setSelectedTab(SettingsTab::hotkeys);  // made afresh, reading the portal's state now
        QApplication::processEvents();
        return view.tabContent()->findChild<HotkeySettingsView*>();
    };

    HotkeySettingsView* tab = hotkeysTab();
    ASSERT_NE(tab, nullptr);
    EXPECT_TRUE(tab->desktopNote()->isHidden());
    EXPECT_TRUE(tab->toggleModeCard()->recorder()->isEnabled());

    throughPortal = true;
    tab = hotkeysTab();
    ASSERT_NE(tab, nullptr);
    EXPECT_FALSE(tab->desktopNote()->isHidden());
    EXPECT_EQ(tab->desktopNote()->text(), QString::fromUtf8(HotkeySettingsView::desktopShortcutsNote));
    for (ModeCard* card : {tab->toggleModeCard(), tab->pushToTalkCard()}) {
        ShortcutRecorder* recorder = card->recorder();
        EXPECT_FALSE(recorder->isHidden());
        EXPECT_FALSE(recorder->isEnabled());
        // A click on the greyed recorder neither records nor switches the mode off.
        QTest::mouseClick(recorder, Qt::LeftButton, {}, QPoint(5, 5));
        EXPECT_FALSE(recorder->isRecording());
        EXPECT_TRUE(card->isEnabled());
    }
    EXPECT_EQ(tab->toggleModeCard()->recorder()->shortcutText(), "Alt+D");
    QTest::mouseClick(tab->pushToTalkCard(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(defaults.optionalBool("pushToTalkEnabled"), false);
    defaults.remove("pushToTalkEnabled");
}

// X11 grabs in a Wayland session fire only while an XWayland window has the focus: the cards say
// where their shortcut works instead of a plain "Active".
TEST(SettingsWindow, HotkeysTabSaysTheShortcutsWorkOnlyInX11WindowsWhereSo) {
    auto& defaults = foundation::UserDefaults::standard();
    for (const char* key : {"toggleModeEnabled", "pushToTalkEnabled", "shortcut.toggleRecording", "shortcut.pushToTalk"})
        defaults.remove(key);
    Services services;
    bool onlyX11 = false;
    ViewServices wiring = services.view();
    wiring.shortcutsOnlyInX11Windows = [&onlyX11](const std::string& name) {
        return onlyX11 && name == HotkeyService::pushToTalkName;
    };
    SettingsView view(wiring, services.presenter, nullptr);
    view.show();
    for (const bool x11Only : {false, true}) {
        SCOPED_TRACE(x11Only);
        onlyX11 = x11Only;
        view.setSelectedTab(SettingsTab::general);
        view.setSelectedTab(SettingsTab::hotkeys);
        QApplication::processEvents();
        auto* tab = view.tabContent()->findChild<HotkeySettingsView*>();
        ASSERT_NE(tab, nullptr);
        for (ModeCard* card : {tab->toggleModeCard(), tab->pushToTalkCard()}) {
            auto* active = card->findChild<QLabel*>("activeLabel");
            ASSERT_NE(active, nullptr);
            const bool grabbed = x11Only && card == tab->pushToTalkCard();
            EXPECT_EQ(active->text(), grabbed ? "Active in X11 windows" : "Active");
        }
    }
    // Both so, as on a desktop without the shortcut portal: the longer captions do not push the
    // cards past the window's right edge.
    wiring.shortcutsOnlyInX11Windows = [](const std::string&) { return true; };
    SettingsView both(wiring, services.presenter, nullptr, {}, SettingsTab::hotkeys);
    both.show();
    QApplication::processEvents();
    auto* tab = both.tabContent()->findChild<HotkeySettingsView*>();
    ASSERT_NE(tab, nullptr);
    const auto shown = [&](const QWidget* part) { return QRect(part->mapTo(&both, QPoint()), part->size()); };
    for (ModeCard* card : {tab->toggleModeCard(), tab->pushToTalkCard()}) {
        EXPECT_TRUE(both.rect().contains(shown(card))) << card->objectName().toStdString() << " ends at x "
                                                      << shown(card).right() << " in a window " << both.rect().width() << " wide";
        auto* active = card->findChild<QLabel*>("activeLabel");
        EXPECT_EQ(active->text(), "Active in X11 windows");
        EXPECT_TRUE(shown(card).contains(shown(active))) << card->objectName().toStdString();
    }
    if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR")) both.grab().save(QDir(dir).filePath("settings-hotkeys-x11-only.png"));
}

// A desktop that bound none of the shortcuts is not asked at every start: the tab says so and
// offers to ask it again; once it has answered, the tab shows what holds now.
TEST(SettingsWindow, HotkeysTabAsksTheDesktopAgainWhereItBoundNone) {
    Services services;
    bool boundNone = false;
    int asked = 0;
    std::function<void()> answer;
    ViewServices wiring = services.view();
    wiring.desktopBoundNoShortcuts = [&boundNone] { return boundNone; };
    wiring.askDesktopForShortcuts = [&](std::function<void()> answered) {
        ++asked;
        answer = std::move(answered);
    };
    SettingsView view(wiring, services.presenter, nullptr, {}, SettingsTab::hotkeys);
    view.show();
    auto tab = [&] { return view.tabContent()->findChild<HotkeySettingsView*>(); };
    EXPECT_TRUE(tab()->askAgainRow()->isHidden());

    boundNone = true;
    view.setSelectedTab(SettingsTab::general);
    view.setSelectedTab(SettingsTab::hotkeys);
    QApplication::processEvents();
    ASSERT_FALSE(tab()->askAgainRow()->isHidden());
    EXPECT_EQ(tab()->askAgainRow()->findChild<QLabel*>("boundNoneNote")->text(), QString::fromUtf8(HotkeySettingsView::boundNoneNote));
    if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR")) {
        QApplication::processEvents();
        view.grab().save(QDir(dir).filePath("settings-hotkeys-bound-none.png"));
    }
    QTest::mouseClick(tab()->askAgainButton(), Qt::LeftButton);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(tab()->askAgainButton()->isEnabled());  // one question at a time

    boundNone = false;  // the desktop bound them this time
    ASSERT_TRUE(answer);
    answer();
    QApplication::processEvents();
    ASSERT_NE(tab(), nullptr);
    EXPECT_TRUE(tab()->askAgainRow()->isHidden());
}

// Plasma 5's Shortcuts page never lists the shortcuts asked of its portal, so asking it again
// cannot bind them: the tab says what serves there instead, and offers no question.
TEST(SettingsWindow, HotkeysTabOnPlasmaSaysToAddTheToggleCommandInsteadOfAskingAgain) {
    const test::PlasmaSession plasma;
    Services services;
    int asked = 0;
    ViewServices wiring = services.view();
    wiring.desktopBoundNoShortcuts = [] { return true; };
    wiring.askDesktopForShortcuts = [&](std::function<void()>) { ++asked; };
    SettingsView view(wiring, services.presenter, nullptr, {}, SettingsTab::hotkeys);
    view.show();
    QApplication::processEvents();
    auto* tab = view.tabContent()->findChild<HotkeySettingsView*>();
    ASSERT_FALSE(tab->askAgainRow()->isHidden());
    const QString note = tab->askAgainRow()->findChild<QLabel*>("boundNoneNote")->text();
    EXPECT_EQ(note, QString::fromUtf8(HotkeySettingsView::boundNoneOnPlasmaNote));
    EXPECT_TRUE(note.contains(QString::fromUtf8("\u201cAdd Command\u2026\u201d in System Settings \u2192 Shortcuts")));
    EXPECT_FALSE(note.contains("ask it again"));
    EXPECT_TRUE(tab->askAgainButton()->isHidden());
    EXPECT_EQ(asked, 0);
    if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR")) {
        view.grab().save(QDir(dir).filePath("settings-hotkeys-bound-none-plasma.png"));
    }
}

}  // namespace
}  // namespace murmly
