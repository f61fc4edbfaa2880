// The shortcut recorder against the real X display of the test desktop (tools/with-desktop.sh).
#include "Murmly/Core/Settings.hpp"
#include "Murmly/Views/Settings/ModeCard.hpp"
#include "Murmly/Views/Widgets/ShortcutRecorder.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace murmly
