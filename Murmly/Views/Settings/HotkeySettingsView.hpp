#pragma once

#include <QWidget>

#include <functional>
#include <string>

class QLabel;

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
// shortcuts fire only in X11 windows (X11 grabs in a Wayland session), the cards say so.
class HotkeySettingsView : public QWidget {
    Q_OBJECT

public:
    HotkeySettingsView(foundation::UserDefaults& defaults, hotkeys::GlobalHotkeys& hotkeys,
                       bool shortcutsSetByDesktop = false,
                       const std::function<bool(const std::string& name)>& onlyInX11Windows = {}, QWidget* parent = nullptr);
    static const char* const desktopShortcutsNote;

    ModeCard* toggleModeCard() const { return toggleCard_; }
    ModeCard* pushToTalkCard() const { return pushToTalkCard_; }
    FormSection* section() const { return section_; }
    // Hidden unless the desktop owns the shortcuts.
    QLabel* desktopNote() const { return desktopNote_; }

private:
    void refresh();

    foundation::UserDefaults& defaults_;
    FormSection* section_;
    ModeCard* toggleCard_;
    ModeCard* pushToTalkCard_;
    QLabel* desktopNote_;
};

}  // namespace murmly
