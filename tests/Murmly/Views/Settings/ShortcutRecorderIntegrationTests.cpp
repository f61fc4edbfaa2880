// The shortcut recorder against the real X display of the test desktop (tools/with-desktop.sh).
#include "Murmly/Views/Widgets/ShortcutRecorder.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <QTest>

#include <cstdlib>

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

}  // namespace
}  // namespace murmly
