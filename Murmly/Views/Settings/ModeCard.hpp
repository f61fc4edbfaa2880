#pragma once

#include "Murmly/Core/Settings.hpp"
#include "Murmly/Views/Settings/SettingsCard.hpp"

#include <string>

class QLabel;

namespace foundation {
class UserDefaults;
}
namespace hotkeys {
class GlobalHotkeys;
}

namespace murmly {

class CardHeader;
class ShortcutRecorder;

// One dictation mode of the hotkeys tab: a click switches the mode's setting; while the mode is
// on, the card shows "Active" and the recorder of its global shortcut.
class ModeCard : public SettingsCard {
    Q_OBJECT

public:
    ModeCard(const QString& icon, const QString& title, const QString& description, std::string shortcutName,
             const Settings::BoolKey& setting, foundation::UserDefaults& defaults, hotkeys::GlobalHotkeys& hotkeys,
             QWidget* parent = nullptr);

    bool isEnabled() const;
    void refresh();
    // What the card says while its shortcut fires ("Active").
    void setActiveCaption(const QString& caption);
    ShortcutRecorder* recorder() const { return recorder_; }

private:
    Settings::BoolKey setting_;
    foundation::UserDefaults& defaults_;
    CardHeader* header_;
    QLabel* active_;
    QWidget* shortcutRow_;
    ShortcutRecorder* recorder_;
};

}  // namespace murmly
