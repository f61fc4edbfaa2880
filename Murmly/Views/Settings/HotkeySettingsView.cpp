#include "Murmly/Views/Settings/HotkeySettingsView.hpp"

#include "Murmly/Core/Settings.hpp"
#include "Murmly/Pipeline/HotkeyService.hpp"
#include "Murmly/ViewModels/DefaultsWatcher.hpp"
#include "Murmly/Views/Settings/FormSection.hpp"
#include "Murmly/Views/Settings/ModeCard.hpp"
#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/Views/Widgets/ShortcutRecorder.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <vector>

namespace murmly {

const char* const HotkeySettingsView::desktopShortcutsNote =
    "This desktop manages Murmly\u2019s shortcuts, whose keys may differ from those shown here: change them in "
    "the desktop\u2019s keyboard settings.";

const char* const HotkeySettingsView::boundNoneNote =
    "The desktop bound none of these shortcuts when Murmly last asked, so they work only in X11 windows. Once "
    "you have given Murmly\u2019s shortcuts keys in the desktop\u2019s shortcut settings, ask it again.";

const char* const HotkeySettingsView::boundNoneOnPlasmaNote =
    "The desktop bound none of these shortcuts when Murmly last asked, so they work only in X11 windows, and its "
    "Shortcuts page does not list them. To dictate anywhere, add the command \u201cmurmly --toggle\u201d with "
    "\u201cAdd Command\u2026\u201d in System Settings \u2192 Shortcuts, and give it a key.";

HotkeySettingsView::HotkeySettingsView(foundation::UserDefaults& defaults, hotkeys::GlobalHotkeys& hotkeys,
                                       bool shortcutsSetByDesktop,
                                       const std::function<bool(const std::string& name)>& onlyInX11Windows,
                                       DesktopAnswer desktopAnswer, QWidget* parent)
    : QWidget(parent), defaults_(defaults) {
    setObjectName("hotkeySettings");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    section_ = new FormSection(tr("Recording Modes"), this);
    toggleCard_ = new ModeCard("mic.badge.plus", tr("Toggle Mode"), tr("Press once to start, press again to stop"),
                               HotkeyService::toggleRecordingName, Settings::toggleModeEnabled, defaults, hotkeys, section_);
    pushToTalkCard_ = new ModeCard("hand.tap", tr("Push-to-Talk"), tr("Hold to record, release to transcribe"),
                                   HotkeyService::pushToTalkName, Settings::pushToTalkEnabled, defaults, hotkeys, section_);
    // One combination cannot serve both modes: each recorder refuses the other's.
    const std::vector<ShortcutRecorder::OtherShortcut> modes{
        {HotkeyService::toggleRecordingName, tr("Toggle Mode"), [this] { return toggleCard_->isEnabled(); }},
        {HotkeyService::pushToTalkName, tr("Push-to-Talk"), [this] { return pushToTalkCard_->isEnabled(); }}};
    toggleCard_->recorder()->setOtherShortcuts(modes);
    pushToTalkCard_->recorder()->setOtherShortcuts(modes);
    if (onlyInX11Windows) {
        const std::pair<ModeCard*, const std::string*> cards[] = {{toggleCard_, &HotkeyService::toggleRecordingName},
                                                                   {pushToTalkCard_, &HotkeyService::pushToTalkName}};
        for (const auto& [card, name] : cards) {
            if (onlyInX11Windows(*name)) card->setActiveCaption(tr("Active in X11 windows"));
        }
    }
    section_->addRow(toggleCard_);
    section_->addRow(pushToTalkCard_);
    // Orange darkened on a light window just enough to read (4.5:1).
    section_->footerLabel()->setStyleSheet(
        QString("color: %1;").arg(Color::readableOn(QColor("#e67e22"), palette().color(QPalette::Window)).name()));
    layout->addWidget(section_);
    desktopNote_ = new QLabel(tr(desktopShortcutsNote), this);
    desktopNote_->setObjectName("desktopShortcutsNote");
    desktopNote_->setWordWrap(true);
    desktopNote_->setVisible(shortcutsSetByDesktop);
    layout->addWidget(desktopNote_);
    if (shortcutsSetByDesktop) {
        for (ModeCard* card : {toggleCard_, pushToTalkCard_}) {
            // A new combination here would rebind nothing: the desktop keeps its own.
            card->recorder()->setEnabled(false);
            // A click on the greyed recorder is not meant to switch its mode off.
            card->recorder()->setAttribute(Qt::WA_NoMousePropagation);
        }
    }
    askAgainRow_ = new QWidget(this);
    askAgainRow_->setObjectName("askDesktopAgainRow");
    auto* askAgainLayout = new QVBoxLayout(askAgainRow_);
    askAgainLayout->setContentsMargins(0, 0, 0, 0);
    // Where the user cannot give the shortcuts keys in the desktop's settings, asking again
    // cannot bind them: the note says what serves instead, and there is no button.
    const bool askingAgainCanBind = HotkeyService::askingAgainCanBind();
    auto* boundNone = new QLabel(tr(askingAgainCanBind ? boundNoneNote : boundNoneOnPlasmaNote), askAgainRow_);
    boundNone->setObjectName("boundNoneNote");
    boundNone->setWordWrap(true);
    askAgainLayout->addWidget(boundNone);
    askAgain_ = new QPushButton(tr("Ask the Desktop Again"), askAgainRow_);
    askAgain_->setObjectName("askDesktopAgainButton");
    askAgainLayout->addWidget(askAgain_, 0, Qt::AlignLeft);
    askAgain_->setVisible(askingAgainCanBind);
    askAgainRow_->setVisible(desktopAnswer.boundNone && desktopAnswer.askAgain && desktopAnswer.boundNone());
    layout->addWidget(askAgainRow_);
    connect(askAgain_, &QPushButton::clicked, this, [this, askAgain = desktopAnswer.askAgain] {
        askAgain_->setEnabled(false);
        askAgain_->setText(tr("Asking the Desktop\u2026"));
        askAgain([self = QPointer<HotkeySettingsView>(this)] {
            if (self) emit self->desktopAnswered();
        });
    });
    layout->addStretch();

    auto* watcher = new DefaultsWatcher(defaults_, {Settings::toggleModeEnabled.key(), Settings::pushToTalkEnabled.key()}, this);
    connect(watcher, &DefaultsWatcher::changed, this, &HotkeySettingsView::refresh);
    refresh();
}

void HotkeySettingsView::refresh() {
    toggleCard_->refresh();
    pushToTalkCard_->refresh();
    const bool noneActive = !toggleCard_->isEnabled() && !pushToTalkCard_->isEnabled();
    section_->setFooter(noneActive ? tr("No recording modes are active. Enable at least one mode to use dictation.")
                                   : QString());
}

}  // namespace murmly
