// The shortcut recorder against the real X display of the test desktop (tools/with-desktop.sh).
#include "Murmly/Core/Settings.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/Pipeline/HotkeyService.hpp"
#include "Murmly/ViewModels/ViewServices.hpp"
#include "Murmly/Views/Settings/HotkeySettingsView.hpp"
#include "Murmly/Views/Settings/ModeCard.hpp"
#include "Murmly/Views/Settings/SettingsView.hpp"
#include "Murmly/Views/Widgets/ShortcutRecorder.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace murmly {
namespace {

hotkeys::GlobalHotkeys::Store memoryStore() {
    auto stored = std::make_shared<std::map<std::string, std::string>>();
    return {[stored](const std::string& name) -> std::optional<std::string> {
                const auto found = stored->find(name);
                return found == stored->end() ? std::nullopt : std::optional(found->second);
            },
            [stored](const std::string& name, const std::string& text) { (*stored)[name] = text; }};
}

TEST(ShortcutRecorderOnX11, ChangesTheGlobalShortcutAtOnceAndRefusesOneHeldElsewhere) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    // Another program (its own X connection) holds Ctrl+Alt+F8.
    hotkeys::GlobalHotkeys other;
    other.setStore(memoryStore());
    other.defineShortcut("held", hotkeys::Shortcut{XK_F8, hotkeys::Shortcut::control | hotkeys::Shortcut::alt});
    other.onKeyDown("held", [] {});
    ASSERT_FALSE(other.registrationError("held").has_value());

    hotkeys::GlobalHotkeys ours;
    ours.setStore(memoryStore());
    ours.defineShortcut("toggleRecording", hotkeys::Shortcut{XK_F9, hotkeys::Shortcut::control | hotkeys::Shortcut::alt});
    ours.onKeyDown("toggleRecording", [] {});
    ShortcutRecorder recorder(ours, "toggleRecording");

    recorder.startRecording();
    QTest::keyClick(&recorder, Qt::Key_F10, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(recorder.shortcutText(), "Ctrl+Alt+F10");
    EXPECT_TRUE(recorder.errorMessage().isEmpty());
    EXPECT_FALSE(ours.registrationError("toggleRecording").has_value());

    recorder.startRecording();
    QTest::keyClick(&recorder, Qt::Key_F8, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(recorder.shortcutText(), "Ctrl+Alt+F10");  // the old one stays in force
    EXPECT_TRUE(recorder.errorMessage().contains("another program")) << recorder.errorMessage().toStdString();
}

TEST(ShortcutRecorderOnX11, AShortcutNotGrabbedAtStartIsShownAsNotActive) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    hotkeys::GlobalHotkeys other;
    other.setStore(memoryStore());
    other.defineShortcut("held", hotkeys::Shortcut{XK_F7, hotkeys::Shortcut::control | hotkeys::Shortcut::alt});
    other.onKeyDown("held", [] {});

    hotkeys::GlobalHotkeys ours;
    ours.setStore(memoryStore());
    ours.defineShortcut("pushToTalk", hotkeys::Shortcut{XK_F7, hotkeys::Shortcut::control | hotkeys::Shortcut::alt});
    ours.onKeyDown("pushToTalk", [] {});
    ShortcutRecorder recorder(ours, "pushToTalk");
    EXPECT_EQ(recorder.shortcutText(), "Ctrl+Alt+F7");
    EXPECT_EQ(recorder.errorMessage(), "Not active: The shortcut Ctrl+Alt+F7 is already used by another program.");

    // A free combination makes it active and the notice goes.
    recorder.startRecording();
    QTest::keyClick(&recorder, Qt::Key_F6, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(recorder.shortcutText(), "Ctrl+Alt+F6");
    EXPECT_TRUE(recorder.errorMessage().isEmpty()) << recorder.errorMessage().toStdString();
}

// The Hotkeys card never says "Active" above its own "Not active: ..." line.
TEST(ShortcutRecorderOnX11, TheModeCardSaysActiveOnlyForAShortcutThatFires) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    hotkeys::GlobalHotkeys other;
    other.setStore(memoryStore());
    other.defineShortcut("held", hotkeys::Shortcut{XK_F5, hotkeys::Shortcut::control | hotkeys::Shortcut::alt});
    other.onKeyDown("held", [] {});

    hotkeys::GlobalHotkeys ours;
    ours.setStore(memoryStore());
    ours.defineShortcut("toggleRecording", hotkeys::Shortcut{XK_F5, hotkeys::Shortcut::control | hotkeys::Shortcut::alt});
    ours.onKeyDown("toggleRecording", [] {});
    const auto file = std::filesystem::temp_directory_path() / ("mode-card-" + std::to_string(::getpid()) + ".json");
    {
        foundation::UserDefaults defaults(file);
        ModeCard card("keyboard", "Toggle Mode", "Press once to start", "toggleRecording", Settings::toggleModeEnabled,
                      defaults, ours);
        card.show();
        auto* active = card.findChild<QLabel*>("activeLabel");
        auto* recorder = card.findChild<ShortcutRecorder*>();
        ASSERT_NE(active, nullptr);
        ASSERT_NE(recorder, nullptr);
        EXPECT_FALSE(recorder->errorMessage().isEmpty());
        EXPECT_FALSE(active->isVisible());

        recorder->startRecording();
        QTest::keyClick(recorder, Qt::Key_F4, Qt::ControlModifier | Qt::AltModifier);
        EXPECT_TRUE(recorder->errorMessage().isEmpty());
        EXPECT_TRUE(active->isVisible());
    }
    std::filesystem::remove(file);
}

// Toggle Mode kept on Ctrl+V by an earlier version: Murmly's own paste would be caught by it, so
// it is not grabbed, and the Settings window's Hotkeys tab says so on the card until the user
// records another shortcut, which works at once.
TEST(ShortcutRecorderOnX11, APasteKeyKeptFromAnEarlierVersionIsShownAsNotActiveInTheSettingsWindow) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    const auto file = std::filesystem::temp_directory_path() / ("paste-key-" + std::to_string(::getpid()) + ".json");
    {
        foundation::UserDefaults defaults(file);
        defaults.set(Settings::shortcut(HotkeyService::toggleRecordingName), std::string("Ctrl+V"));
        hotkeys::GlobalHotkeys ours;
        HotkeyService service(ours, defaults);
        service.setup();
        ErrorPresenter presenter;
        ViewServices services;
        services.defaults = &defaults;
        services.hotkeys = &ours;
        SettingsView window(services, presenter, nullptr, {}, SettingsTab::hotkeys);
        window.show();
        QApplication::processEvents();
        auto* tab = window.tabContent()->findChild<HotkeySettingsView*>();
        ASSERT_NE(tab, nullptr);
        ModeCard* card = tab->toggleModeCard();
        ShortcutRecorder* recorder = card->recorder();
        EXPECT_EQ(recorder->shortcutText(), "Ctrl+V");
        EXPECT_EQ(recorder->errorMessage().toStdString(),
                  "Not active: Ctrl+V is a key Murmly pastes with, so as a shortcut it would catch Murmly\u2019s own "
                  "paste and your dictations would not arrive. Choose another shortcut.");
        EXPECT_FALSE(card->findChild<QLabel*>("activeLabel")->isVisible());
        if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR")) {
            window.grab().save(QDir(dir).filePath("settings-hotkeys-paste-key.png"));
        }

        recorder->startRecording();
        QTest::keyClick(recorder, Qt::Key_F3, Qt::ControlModifier | Qt::AltModifier);
        EXPECT_EQ(recorder->shortcutText(), "Ctrl+Alt+F3");
        EXPECT_TRUE(recorder->errorMessage().isEmpty()) << recorder->errorMessage().toStdString();
        EXPECT_TRUE(card->findChild<QLabel*>("activeLabel")->isVisible());
        EXPECT_TRUE(service.isActive(HotkeyService::toggleRecordingName));
        EXPECT_EQ(defaults.string(Settings::shortcut(HotkeyService::toggleRecordingName)), "Ctrl+Alt+F3");
    }
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace murmly
