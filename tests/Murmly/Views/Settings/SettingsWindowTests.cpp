#include "Murmly/Engines/ModelManager.hpp"
#include "tests/support/QtTestEnvironment.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Enhancement/LocalLLMModelManager.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/Pipeline/HotkeyService.hpp"
#include "tests/support/ManualViewClock.hpp"
#include "Murmly/Views/Settings/GeneralSettingsView.hpp"
#include "Murmly/Views/Settings/HotkeySettingsView.hpp"
#include "Murmly/Views/Settings/ModeCard.hpp"
#include "Murmly/Views/Settings/ModelCard.hpp"
#include "Murmly/Views/Settings/STTSettingsView.hpp"
#include "Murmly/Views/Settings/SettingsView.hpp"
#include "Murmly/Views/Widgets/ShortcutRecorder.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"
#include "Platform/LoginItem/LoginItem.hpp"

#include <gtest/gtest.h>
#include <QImage>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QListWidget>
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
}

}  // namespace
}  // namespace murmly
