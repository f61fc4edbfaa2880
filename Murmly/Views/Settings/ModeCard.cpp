#include "Murmly/Views/Settings/ModeCard.hpp"

#include "Murmly/Views/Settings/CardHeader.hpp"
#include "Murmly/ViewModels/DefaultsWatcher.hpp"
#include "Murmly/Views/Widgets/ShortcutRecorder.hpp"
#include "Murmly/Views/Widgets/SystemStyle.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace murmly {

ModeCard::ModeCard(const QString& icon, const QString& title, const QString& description, std::string shortcutName,
                   const Settings::BoolKey& setting, foundation::UserDefaults& defaults, hotkeys::GlobalHotkeys& hotkeys,
                   QWidget* parent)
    : SettingsCard(parent), setting_(setting), defaults_(defaults) {
    setObjectName(QString::fromStdString(shortcutName) + "Card");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    header_ = new CardHeader(icon, title, description, this);
    active_ = CardHeader::accentCaption(tr("Active"), "activeLabel", header_);
    header_->statusArea()->addWidget(active_);
    layout->addWidget(header_);

    shortcutRow_ = new QWidget(this);
    auto* row = new QHBoxLayout(shortcutRow_);
    row->setContentsMargins(12 + 36, 4, 12, 10);
    row->setSpacing(8);
    auto* caption = new QLabel(tr("Shortcut:"), shortcutRow_);
    caption->setFont(SystemStyle::font(SystemStyle::TextStyle::caption));
    caption->setStyleSheet(QString("color: %1;").arg(SystemStyle::secondary(palette()).name(QColor::HexArgb)));
    row->addWidget(caption, 0, Qt::AlignTop);
    recorder_ = new ShortcutRecorder(hotkeys, shortcutName, shortcutRow_);
    row->addWidget(recorder_, 1);
    layout->addWidget(shortcutRow_);

    connect(this, &SettingsCard::clicked, this, [this] { Settings::write(defaults_, setting_, !isEnabled()); });
    connect(recorder_, &ShortcutRecorder::shortcutChanged, this, &ModeCard::refresh);
    refresh();
}

bool ModeCard::isEnabled() const { return Settings::read(defaults_, setting_); }

void ModeCard::setActiveCaption(const QString& caption) { active_->setText(caption); }

void ModeCard::refresh() {
    const bool enabled = isEnabled();
    setSelected(enabled);
    header_->setSelected(enabled);
    // "Active" only for a shortcut that fires: never above the recorder's own "Not active: ...".
    active_->setVisible(enabled && recorder_->errorMessage().isEmpty());
    shortcutRow_->setVisible(enabled);
}

}  // namespace murmly
