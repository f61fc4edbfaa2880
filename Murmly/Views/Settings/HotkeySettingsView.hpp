#pragma once

#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QPushButton;

namespace foundation {
class UserDefaults;
}
namespace hotkeys {
class GlobalHotkeys;
}

namespace murmly {

class FormSection;
class ModeCard;

// Switches the two dictation modes on and off and records their global shortcuts. Where the
// desktop carries the shortcuts (its shortcut portal), it owns the key combinations: the
// recorders are shown but cannot be used, and a note says where the keys are changed. Where the
// shortcuts fire only in X11 windows (X11 grabs in a Wayland session), the cards say so. Where
// the desktop bound none of them when it was last asked (and so is not asked at every start), a
// note says so and a button asks it again; on Plasma 5, whose settings never list them, the note
// says what serves instead.
class HotkeySettingsView : public QWidget {
    Q_OBJECT

public:
    // The desktop's last answer to the shortcuts, and the way to ask again (ViewServices'
    // desktopBoundNoShortcuts and askDesktopForShortcuts).
    struct DesktopAnswer {
        std::function<bool()> boundNone;
        std::function<void(std::function<void()> answered)> askAgain;
    };

    HotkeySettingsView(foundation::UserDefaults& defaults, hotkeys::GlobalHotkeys& hotkeys,
                       bool shortcutsSetByDesktop = false,
                       const std::function<bool(const std::string& name)>& onlyInX11Windows = {},
                       DesktopAnswer desktopAnswer = {}, QWidget* parent = nullptr);
    static const char* const desktopShortcutsNote;
    static const char* const boundNoneNote;
    // In its place on Plasma 5, without the button.
    static const char* const boundNoneOnPlasmaNote;

    ModeCard* toggleModeCard() const { return toggleCard_; }
    ModeCard* pushToTalkCard() const { return pushToTalkCard_; }
    FormSection* section() const { return section_; }
    // Hidden unless the desktop owns the shortcuts.
    QLabel* desktopNote() const { return desktopNote_; }
    // Hidden unless the desktop bound none of the shortcuts when last asked.
    QWidget* askAgainRow() const { return askAgainRow_; }
    QPushButton* askAgainButton() const { return askAgain_; }

signals:
    // The desktop answered the question asked again: what the tab shows may have changed.
    void desktopAnswered();

private:
    void refresh();

    foundation::UserDefaults& defaults_;
    FormSection* section_;
    ModeCard* toggleCard_;
    ModeCard* pushToTalkCard_;
    QLabel* desktopNote_;
    QWidget* askAgainRow_;
    QPushButton* askAgain_;
};

}  // namespace murmly
