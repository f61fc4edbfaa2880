#include "Murmly/Views/Settings/AboutView.hpp"

#include "Murmly/Engines/STTModel.hpp"

#include "Murmly/Views/Widgets/SymbolIcon.hpp"
#include "Murmly/Views/Widgets/SystemStyle.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QPushButton>
#include <QVBoxLayout>

namespace murmly {
namespace {

QLabel* secondaryLabel(const QString& text, SystemStyle::TextStyle style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(SystemStyle::font(style));
    label->setStyleSheet(QString("color: %1;").arg(SystemStyle::secondary(label->palette()).name(QColor::HexArgb)));
    return label;
}

}  // namespace

AboutView::AboutView(QObject* updaterViewModel, std::function<void()> checkForUpdates, QWidget* parent)
    : QWidget(parent), updaterViewModel_(updaterViewModel), checkForUpdates_(std::move(checkForUpdates)) {
    setObjectName("aboutView");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    layout->setAlignment(Qt::AlignHCenter);

    // The application icon's waveform, in the accent it is drawn in.
    auto* symbol = SymbolIcon::label("waveform", 48, SystemStyle::accentMark(palette()), this);
    layout->addWidget(symbol, 0, Qt::AlignHCenter);
    auto* name = new QLabel("Murmly", this);
    name->setObjectName("appName");
    name->setFont(SystemStyle::font(SystemStyle::TextStyle::title, QFont::Bold));
    layout->addWidget(name, 0, Qt::AlignHCenter);
    auto* version = secondaryLabel(tr("Version 1.0.0"), SystemStyle::TextStyle::caption, this);
    version->setObjectName("versionLabel");
    layout->addWidget(version, 0, Qt::AlignHCenter);
    auto* description = secondaryLabel(tr("Local voice dictation for Linux"), SystemStyle::TextStyle::body, this);
    description->setObjectName("descriptionLabel");
    layout->addWidget(description, 0, Qt::AlignHCenter);

    checkButton_ = new QPushButton(tr("Check for Updates..."), this);
    checkButton_->setObjectName("checkForUpdates");
    layout->addWidget(checkButton_, 0, Qt::AlignHCenter);
    connect(checkButton_, &QPushButton::clicked, this, [this] {
        if (!updaterViewModel_ || !updaterViewModel_->property("canCheckForUpdates").toBool()) return;
        if (checkForUpdates_) {
            checkForUpdates_();
        } else {
            QMetaObject::invokeMethod(updaterViewModel_, "checkForUpdates");
        }
    });

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);  // a fine rule, not a bar in the text colour
    line->setFixedWidth(200);
    layout->addWidget(line, 0, Qt::AlignHCenter);

    auto* credits = new QWidget(this);
    credits->setObjectName("credits");
    auto* rows = new QVBoxLayout(credits);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    rows->addWidget(creditRow(tr("Speech-to-Text"), QString::fromStdString(STTModel::parakeetTdt().name) + ", whisper.cpp", credits));
    rows->addWidget(creditRow(tr("Local LLM"), tr("Qwen2.5 on Murmly's own runtime"), credits));
    rows->addWidget(creditRow(tr("Hotkeys"), tr("Murmly's X11 hotkey component"), credits));
    layout->addWidget(credits, 0, Qt::AlignHCenter);
    layout->addStretch();

    if (updaterViewModel_) {
        const QMetaObject* meta = updaterViewModel_->metaObject();
        const int index = meta->indexOfProperty("canCheckForUpdates");
        if (index >= 0 && meta->property(index).hasNotifySignal()) {
            const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("refresh()"));
            connect(updaterViewModel_, meta->property(index).notifySignal(), this, slot);
        }
    }
    refresh();
}

void AboutView::refresh() {
    const bool canCheck = updaterViewModel_ && updaterViewModel_->property("canCheckForUpdates").toBool();
    checkButton_->setEnabled(canCheck);
    checkButton_->setToolTip(canCheck ? QString() : tr("No update feed is set, so there is nothing to check."));
}

QWidget* AboutView::creditRow(const QString& label, const QString& value, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* name = new QLabel(label, row);
    name->setObjectName("creditLabel");
    name->setFont(SystemStyle::font(SystemStyle::TextStyle::caption, QFont::Medium));
    name->setFixedWidth(120);
    name->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(name);
    auto* text = secondaryLabel(value, SystemStyle::TextStyle::caption, row);
    text->setObjectName("creditValue");
    layout->addWidget(text);
    return row;
}

}  // namespace murmly
