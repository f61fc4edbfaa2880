#include "Murmly/Views/Settings/APIKeyField.hpp"

#include "Murmly/Core/Settings.hpp"
#include "Murmly/ViewModels/APIKeyWriter.hpp"
#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/ViewModels/DefaultsWatcher.hpp"
#include "Murmly/Views/Widgets/SystemStyle.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace murmly {
namespace {

QPushButton* borderlessButton(const QString& text, const QString& name, QWidget* parent, bool secondary = false) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText,
                     secondary ? SystemStyle::secondary(palette)
                               : Color::readableOn(SystemStyle::accent(palette), palette.color(QPalette::Window)));
    button->setPalette(palette);
    return button;
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

}  // namespace

APIKeyField::APIKeyField(APIKeyProvider provider, foundation::UserDefaults& defaults, ViewClock& clock,
                         KeyChecker keyChecker, std::shared_ptr<APIKeyStore> keys, QWidget* parent)
    : QWidget(parent),
      provider_(provider),
      defaults_(defaults),
      clock_(clock),
      keyChecker_(std::move(keyChecker)),
      keys_(std::move(keys)),
      existsKey_(Settings::apiKeyExists(rawValue(provider))),
      previewKey_(Settings::apiKeyPreview(rawValue(provider))) {
    setObjectName("apiKeyField");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    // Editing: the key goes into a password field, so it never appears on screen.
    editingRow_ = new QWidget(this);
    auto* editing = new QVBoxLayout(editingRow_);
    editing->setContentsMargins(0, 0, 0, 0);
    editing->setSpacing(8);
    keyInput_ = new QLineEdit(editingRow_);
    keyInput_->setObjectName("keyInput");
    keyInput_->setPlaceholderText(tr("Paste API key"));
    keyInput_->setEchoMode(QLineEdit::Password);
    keyInput_->setFont(SystemStyle::monospaced(SystemStyle::TextStyle::body));
    keyInput_->setAttribute(Qt::WA_InputMethodEnabled, false);
    setTextColor(keyInput_, Color::warmPrimaryText());
    editing->addWidget(keyInput_);
    auto* editButtons = new QHBoxLayout;
    editButtons->setSpacing(12);
    saveButton_ = borderlessButton(tr("Save"), "saveButton", editingRow_);
    saveButton_->setEnabled(false);
    auto* cancelButton = borderlessButton(tr("Cancel"), "cancelButton", editingRow_, true);
    editButtons->addWidget(saveButton_);
    editButtons->addWidget(cancelButton);
    editButtons->addStretch();
    editing->addLayout(editButtons);
    layout->addWidget(editingRow_);
    connect(keyInput_, &QLineEdit::textChanged, this, [this] {
        // A refusal of what was typed stays until the user changes it.
        if (statusMessage_ && statusMessage_->isError && !isSaving_) statusMessage_.reset();
        refresh();
    });
    connect(keyInput_, &QLineEdit::returnPressed, this, &APIKeyField::saveKey);
    connect(saveButton_, &QPushButton::clicked, this, &APIKeyField::saveKey);
    connect(cancelButton, &QPushButton::clicked, this, &APIKeyField::cancelEditing);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), editingRow_);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &APIKeyField::cancelEditing);

    // A key is stored: its masked preview and what can be done with it.
    storedRow_ = new QWidget(this);
    auto* stored = new QVBoxLayout(storedRow_);
    stored->setContentsMargins(0, 0, 0, 0);
    stored->setSpacing(8);
    previewLabel_ = new QLabel(storedRow_);
    previewLabel_->setObjectName("previewLabel");
    previewLabel_->setFont(SystemStyle::monospaced(SystemStyle::TextStyle::body));
    setTextColor(previewLabel_, SystemStyle::secondary(palette()));
    stored->addWidget(previewLabel_);
    auto* storedButtons = new QHBoxLayout;
    storedButtons->setSpacing(12);
    auto* changeButton = borderlessButton(tr("Change"), "changeButton", storedRow_);
    auto* verifyButton = borderlessButton(tr("Verify"), "verifyButton", storedRow_);
    auto* removeButton = borderlessButton(tr("Remove"), "removeButton", storedRow_, true);
    storedButtons->addWidget(changeButton);
    storedButtons->addWidget(verifyButton);
    storedButtons->addWidget(removeButton);
    storedButtons->addStretch();
    stored->addLayout(storedButtons);
    layout->addWidget(storedRow_);
    connect(changeButton, &QPushButton::clicked, this, &APIKeyField::startEditing);
    connect(verifyButton, &QPushButton::clicked, this, &APIKeyField::verifyKey);
    connect(removeButton, &QPushButton::clicked, this, &APIKeyField::removeKey);

    // No key yet.
    noKeyRow_ = new QWidget(this);
    auto* noKey = new QHBoxLayout(noKeyRow_);
    noKey->setContentsMargins(0, 0, 0, 0);
    auto* noKeyLabel = new QLabel(tr("No API key"), noKeyRow_);
    noKeyLabel->setObjectName("noKeyLabel");
    setTextColor(noKeyLabel, SystemStyle::secondary(palette()));
    noKey->addWidget(noKeyLabel);
    noKey->addStretch();
    auto* setKeyButton = borderlessButton(tr("Set Key"), "setKeyButton", noKeyRow_);
    noKey->addWidget(setKeyButton);
    layout->addWidget(noKeyRow_);
    connect(setKeyButton, &QPushButton::clicked, this, &APIKeyField::startEditing);

    statusLabel_ = new QLabel(this);
    statusLabel_->setObjectName("statusLabel");
    statusLabel_->setFont(SystemStyle::font(SystemStyle::TextStyle::subheadline));
    // A refusal's reason is a sentence or two: wrapped within the card, never widening it.
    statusLabel_->setWordWrap(true);
    statusLabel_->setTextFormat(Qt::PlainText);
    layout->addWidget(statusLabel_);

    watcher_ = new DefaultsWatcher(defaults_, {existsKey_, previewKey_}, this);
    connect(watcher_, &DefaultsWatcher::changed, this, &APIKeyField::refresh);
    refresh();
}

APIKeyField::~APIKeyField() { cancelDismissTimer(); }

bool APIKeyField::hasKey() const { return readBool(defaults_, existsKey_, false); }

QString APIKeyField::preview() const { return QString::fromStdString(readString(defaults_, previewKey_, "")); }

void APIKeyField::refresh() {
    editingRow_->setVisible(isEditing_);
    storedRow_->setVisible(!isEditing_ && hasKey());
    noKeyRow_->setVisible(!isEditing_ && !hasKey());
    previewLabel_->setText(preview());
    saveButton_->setEnabled(!isSaving_ && !keyInput_->text().isEmpty());
    statusLabel_->setVisible(statusMessage_.has_value());
    if (statusMessage_) {
        statusLabel_->setText(statusMessage_->text);
        setTextColor(statusLabel_, statusMessage_->isError ? SystemStyle::secondary(palette()) : SystemStyle::primary(palette()));
    }
}

void APIKeyField::cancelDismissTimer() {
    if (dismissTimer_) dismissTimer_->cancel();
    dismissTimer_.reset();
}

void APIKeyField::setStatus(std::optional<StatusMessage> message) {
    statusMessage_ = std::move(message);
    refresh();
}

void APIKeyField::startEditing() {
    cancelDismissTimer();
    keyInput_->clear();
    isEditing_ = true;
    setStatus(std::nullopt);
    keyInput_->setFocus();
}

void APIKeyField::cancelEditing() {
    isEditing_ = false;
    keyInput_->clear();
    refresh();
}

void APIKeyField::saveKey() {
    const std::string key = keyInput_->text().toStdString();
    if (key.empty() || isSaving_) return;
    // The keychain may take up to its time limit (a locked keyring): the form waits, the
    // interface does not.
    isSaving_ = true;
    keyInput_->setReadOnly(true);
    cancelDismissTimer();
    setStatus(StatusMessage{tr("Saving..."), false});
    APIKeyWriter::save(this, keys_, key, provider_, [this](std::optional<QString> failure) {
        isSaving_ = false;
        keyInput_->setReadOnly(false);
        if (failure) {
            // The key could not be stored: keep the form open so that nothing typed is lost.
            showStatus(*failure, true);
            return;
        }
        keyInput_->clear();
        isEditing_ = false;
        refresh();
        showStatus(tr("Saved!"), false);
    });
}

void APIKeyField::verifyKey() {
    cancelDismissTimer();
    setStatus(StatusMessage{tr("Verifying..."), false});
    QPointer<APIKeyField> self(this);
    keyChecker_(provider_, [self](const KeyCheckAnswer& answer) {
        if (!self) return;
        emit self->checked(answer.result);
        switch (answer.result) {
        case KeyCheckResult::valid: self->showStatus(tr("Valid"), false); break;
        case KeyCheckResult::invalid: self->showStatus(tr("Invalid key"), true); break;
        case KeyCheckResult::unavailable:
            // The service answered, but not about the key (a model it may not use, a rate limit):
            // its own words say what to do.
            self->showStatus(answer.serviceMessage.empty()
                                 ? tr("Verification failed")
                                 : tr("Verification failed: %1").arg(QString::fromStdString(answer.serviceMessage)),
                             true);
            break;
        case KeyCheckResult::unreachable:
            self->showStatus(tr("Verification failed: no connection to the service. Verify again once you are online."),
                             true);
            break;
        }
    });
}

void APIKeyField::removeKey() {
    cancelDismissTimer();
    setStatus(std::nullopt);
    // The rows follow the key's settings once the keychain has let go of it.
    APIKeyWriter::remove(this, keys_, provider_, {});
}

void APIKeyField::showStatus(const QString& text, bool isError) {
    cancelDismissTimer();
    setStatus(StatusMessage{text, isError});
    // What went wrong is read at the user's pace: it stays until the field changes.
    if (isError) return;
    dismissTimer_ = clock_.after(statusDuration, this, [this] {
        dismissTimer_.reset();
        setStatus(std::nullopt);
    });
}

}  // namespace murmly
