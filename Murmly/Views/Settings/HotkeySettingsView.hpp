#pragma once

#include <QWidget>

namespace foundation {
class UserDefaults;
}
namespace hotkeys {
class GlobalHotkeys;
}

namespace murmly {

class FormSection;
class ModeCard;

// Switches the two dictation modes on and off and records their global shortcuts.
class HotkeySettingsView : public QWidget {
    Q_OBJECT

public:
    HotkeySettingsView(foundation::UserDefaults& defaults, hotkeys::GlobalHotkeys& hotkeys, QWidget* parent = nullptr);

    ModeCard* toggleModeCard() const { return toggleCard_; }
    ModeCard* pushToTalkCard() const { return pushToTalkCard_; }
    FormSection* section() const { return section_; }

private:
    void refresh();

    foundation::UserDefaults& defaults_;
    FormSection* section_;
    ModeCard* toggleCard_;
    ModeCard* pushToTalkCard_;
};

}  // namespace murmly
