#include "Murmly/Views/Settings/GeneralSettingsView.hpp"

#include "Murmly/Core/Settings.hpp"
#include "Murmly/ViewModels/DefaultsWatcher.hpp"
#include "Murmly/Views/Settings/FormSection.hpp"
#include "Murmly/Views/Widgets/SystemStyle.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/LoginItem/LoginItem.hpp"
#include "Platform/Portal/DesktopPortal.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace murmly {

const char* const GeneralSettingsView::launchAtLoginOnSwayNote =
    "Sway starts no autostart entries: to launch Murmly at login, add \u201cexec\u00a0murmly\u201d to Sway\u2019s configuration.";

const std::vector<GeneralSettingsView::Language>& GeneralSettingsView::languages() {
    static const std::vector<Language> table{
        {"auto", "Auto-detect"}, {"en", "English"},    {"de", "German"},    {"fr", "French"},    {"es", "Spanish"},
        {"it", "Italian"},       {"pt", "Portuguese"}, {"nl", "Dutch"},     {"pl", "Polish"},    {"ro", "Romanian"},
        {"sv", "Swedish"},       {"da", "Danish"},     {"fi", "Finnish"},   {"no", "Norwegian"}, {"cs", "Czech"},
        {"sk", "Slovak"},        {"hu", "Hungarian"},  {"hr", "Croatian"},  {"sl", "Slovenian"}, {"bg", "Bulgarian"},
        {"uk", "Ukrainian"},     {"el", "Greek"},      {"ja", "Japanese"},  {"zh", "Chinese"},   {"ko", "Korean"},
        {"ar", "Arabic"},        {"hi", "Hindi"},      {"ru", "Russian"},   {"tr", "Turkish"},   {"vi", "Vietnamese"},
        {"th", "Thai"},
    };
    return table;
}

QString GeneralSettingsView::languageFooter(bool autoDetectLanguage, const std::string& selectedLanguage) {
    if (autoDetectLanguage) return tr("Murmly will detect the spoken language automatically.");
    for (const auto& language : languages()) {
        if (language.code == selectedLanguage) return tr("Transcriptions will use ") + language.name + ".";
    }
    return {};
}

GeneralSettingsView::GeneralSettingsView(foundation::UserDefaults& defaults,
                                         std::shared_ptr<loginitem::LoginItem> loginItem, QWidget* parent)
    : QWidget(parent), defaults_(defaults), loginItem_(std::move(loginItem)) {
    setObjectName("generalSettings");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(18);

    languageSection_ = new FormSection(tr("Language"), this);
    autoDetect_ = new QCheckBox(tr("Auto-detect language"), languageSection_);
    autoDetect_->setObjectName("autoDetectLanguage");
    languageSection_->addRow(autoDetect_);
    pickerRow_ = new QWidget(languageSection_);
    auto* pickerLayout = new QHBoxLayout(pickerRow_);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    pickerLayout->addWidget(new QLabel(tr("Dictation language"), pickerRow_));
    pickerLayout->addStretch();
    picker_ = new QComboBox(pickerRow_);
    picker_->setObjectName("dictationLanguage");
    for (const auto& language : languages()) picker_->addItem(language.name, QString::fromStdString(language.code));
    pickerLayout->addWidget(picker_);
    languageSection_->addRow(pickerRow_);
    layout->addWidget(languageSection_);

    auto* behavior = new FormSection(tr("Behavior"), this);
    restoreClipboard_ = new QCheckBox(tr("Restore clipboard after pasting"), behavior);
    restoreClipboard_->setObjectName("restoreClipboard");
    restoreClipboard_->setToolTip(
        tr("After pasting transcribed text, restore the previous clipboard contents once the window has read the text. "
           "Where nothing read it (a terminal that got Ctrl+V), or it could not be pasted, the text stays on the clipboard."));
    behavior->addRow(restoreClipboard_);
    launchAtLogin_ = new QCheckBox(tr("Launch at login"), behavior);
    launchAtLogin_->setObjectName("launchAtLogin");
    launchAtLogin_->setToolTip(tr("Automatically start Murmly when you log in"));
    behavior->addRow(launchAtLogin_);
    loginError_ = new QLabel(behavior);
    loginError_->setObjectName("loginItemError");
    loginError_->setWordWrap(true);
    loginError_->setFont(SystemStyle::font(SystemStyle::TextStyle::caption));
    loginError_->setStyleSheet(QString("color: %1;").arg(SystemStyle::failure(palette()).name()));
    loginError_->hide();
    behavior->addRow(loginError_);
    // The entry is still written (the user may also log in to another desktop), but Sway would
    // not start it.
    if (portal::DesktopPortal::isSway()) behavior->setFooter(tr(launchAtLoginOnSwayNote));
    layout->addWidget(behavior);
    layout->addStretch();

    connect(autoDetect_, &QCheckBox::toggled, this, [this](bool on) { Settings::write(defaults_, Settings::autoDetectLanguage, on); });
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        Settings::write(defaults_, Settings::selectedLanguage, picker_->itemData(index).toString().toStdString());
    });
    connect(restoreClipboard_, &QCheckBox::toggled, this, [this](bool on) { Settings::write(defaults_, Settings::restoreClipboard, on); });
    connect(launchAtLogin_, &QCheckBox::toggled, this, &GeneralSettingsView::setLaunchAtLogin);

    auto* watcher = new DefaultsWatcher(defaults_, {Settings::autoDetectLanguage.key(), Settings::selectedLanguage.key(), Settings::restoreClipboard.key()}, this);
    connect(watcher, &DefaultsWatcher::changed, this, &GeneralSettingsView::refresh);
    {
        const QSignalBlocker block(launchAtLogin_);
        launchAtLogin_->setChecked(loginItem_ && loginItem_->isEnabled());
    }
    launchAtLogin_->setEnabled(loginItem_ != nullptr);
    refresh();
}

void GeneralSettingsView::refresh() {
    const bool autoDetect = Settings::read(defaults_, Settings::autoDetectLanguage);
    const std::string language = Settings::read(defaults_, Settings::selectedLanguage);
    const QSignalBlocker blockAuto(autoDetect_);
    const QSignalBlocker blockPicker(picker_);
    const QSignalBlocker blockClipboard(restoreClipboard_);
    autoDetect_->setChecked(autoDetect);
    pickerRow_->setVisible(!autoDetect);
    picker_->setCurrentIndex(picker_->findData(QString::fromStdString(language)));
    restoreClipboard_->setChecked(Settings::read(defaults_, Settings::restoreClipboard));
    languageSection_->setFooter(languageFooter(autoDetect, language));
}

void GeneralSettingsView::setLaunchAtLogin(bool enabled) {
    try {
        loginItem_->setEnabled(enabled);
        loginError_->hide();
    } catch (const loginitem::LoginItemError& error) {
        loginError_->setText(QString::fromStdString(error.description()));
        loginError_->show();
    }
    // Show what the autostart folder holds now, whatever happened.
    const QSignalBlocker block(launchAtLogin_);
    launchAtLogin_->setChecked(loginItem_->isEnabled());
}

}  // namespace murmly
