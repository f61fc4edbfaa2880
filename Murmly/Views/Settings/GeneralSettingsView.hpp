#pragma once

#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;

namespace foundation {
class UserDefaults;
}
namespace loginitem {
class LoginItem;
}

namespace murmly {

class FormSection;

// The dictation language (or automatic detection), restoring the clipboard after pasting, and
// launching at login. Each control writes its setting at once; the login state is the autostart
// entry itself, read whenever the tab is made.
class GeneralSettingsView : public QWidget {
    Q_OBJECT

public:
    struct Language {
        std::string code;
        QString name;
    };
    // Under the Behavior section on Sway, which starts no XDG autostart entries.
    static const char* const launchAtLoginOnSwayNote;
    // "auto" (Auto-detect) and the 30 language codes the engines take, in menu order.
    static const std::vector<Language>& languages();
    // The footer of the language section for these settings; empty for none.
    static QString languageFooter(bool autoDetectLanguage, const std::string& selectedLanguage);

    GeneralSettingsView(foundation::UserDefaults& defaults, std::shared_ptr<loginitem::LoginItem> loginItem,
                        QWidget* parent = nullptr);

private:
    void refresh();
    void setLaunchAtLogin(bool enabled);

    foundation::UserDefaults& defaults_;
    std::shared_ptr<loginitem::LoginItem> loginItem_;
    FormSection* languageSection_;
    QCheckBox* autoDetect_;
    QWidget* pickerRow_;
    QComboBox* picker_;
    QCheckBox* restoreClipboard_;
    QCheckBox* launchAtLogin_;
    QLabel* loginError_;
};

}  // namespace murmly
