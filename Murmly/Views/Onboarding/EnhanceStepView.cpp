#include "Murmly/Views/Onboarding/EnhanceStepView.hpp"

#include "Murmly/Enhancement/KeyVerification.hpp"

#include "Murmly/Core/Settings.hpp"
#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "Murmly/ViewModels/APIKeyWriter.hpp"
#include "Murmly/Enhancement/LocalLLMModelManager.hpp"
#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/Views/Onboarding/WarmCardWidget.hpp"
#include "Murmly/Views/Widgets/SymbolIcon.hpp"
#include "Murmly/ViewModels/DefaultsWatcher.hpp"
#include "Murmly/Views/Settings/ProviderCard.hpp"
#include "Murmly/Views/Widgets/SystemStyle.hpp"
#include "Murmly/Views/Widgets/WarmOutlinePillButtonStyle.hpp"
#include "Murmly/Views/Widgets/WarmPillButtonStyle.hpp"
#include "Murmly/Views/Widgets/PlainToolTip.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

#include <QBuffer>
#include <QCheckBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

namespace murmly {
namespace {

using T = SystemStyle::TextStyle;

std::optional<APIKeyProvider> keyProvider(LLMProviderType provider) {
    if (provider == LLMProviderType::claude) return APIKeyProvider::claude;
    if (provider == LLMProviderType::openai) return APIKeyProvider::openai;
    return std::nullopt;
}

// A symbol as an inline PNG, for rich text that cannot hold a widget.
QByteArray symbolPng(const QString& name, const QColor& color) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    SymbolIcon::pixmap(name, 20, color).save(&buffer, "PNG");
    return bytes.toBase64();
}

}  // namespace

EnhanceStepView::EnhanceStepView(foundation::UserDefaults& defaults, LocalLLMModelManager& localModelManager,
                                 KeyChecker keyChecker, std::shared_ptr<APIKeyStore> keys,
                                 std::function<void(bool)> canContinue, QWidget* parent)
    : QWidget(parent),
      defaults_(defaults),
      localModelManager_(localModelManager),
      keyChecker_(std::move(keyChecker)),
      keys_(std::move(keys)),
      canContinue_(std::move(canContinue)),
      openURL_([](const QUrl& url) { QDesktopServices::openUrl(url); }) {
    setObjectName("enhanceStep");
    lastProvider_ = storedProvider();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 0, 40, 0);
    layout->setSpacing(24);
    layout->addStretch();
    QFont title = SystemStyle::font(T::largeTitle);
    title.setFamily("DejaVu Serif");
    layout->addWidget(warmLabel(tr("AI Enhancement"), Color::warmPrimaryText(), title, this));
    layout->addWidget(warmLabel(tr("Optionally clean up transcriptions with an LLM."), Color::warmSecondaryText(),
                                SystemStyle::font(T::body), this));
    toggle_ = new QCheckBox(tr("Enable AI Enhancement"), this);
    toggle_->setObjectName("enableEnhancement");
    toggle_->setFont(SystemStyle::font(T::body, QFont::Medium));
    // No style sheet of its own: it would fix the box's colours to the desktop's palette (dark on a
    // dark desktop) instead of the onboarding's light one, which it takes from the window.
    layout->addWidget(toggle_, 0, Qt::AlignHCenter);

    providers_ = new QWidget(this);
    auto* providersLayout = new QVBoxLayout(providers_);
    providersLayout->setContentsMargins(20, 0, 20, 0);
    providersLayout->setSpacing(12);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    for (const LLMProviderType provider : {LLMProviderType::local, LLMProviderType::claude, LLMProviderType::openai}) {
        auto* card = new WarmCardWidget(providers_);
        card->setObjectName(QString::fromUtf8(rawValue(provider).data(), int(rawValue(provider).size())) + "Card");
        auto* column = new QVBoxLayout(card);
        column->setContentsMargins(8, 14, 8, 14);
        column->setSpacing(2);
        column->addWidget(card->makeSymbol(ProviderCard::symbol(provider), 20), 0, Qt::AlignHCenter);
        column->addSpacing(6);
        const auto name = displayName(provider);
        column->addWidget(warmLabel(QString::fromUtf8(name.data(), int(name.size())), Color::warmPrimaryText(),
                                    SystemStyle::font(T::caption, QFont::DemiBold), card));
        column->addWidget(warmLabel(ProviderCard::description(provider), Color::warmSecondaryText(),
                                    SystemStyle::font(T::caption2), card));
        if (provider == LLMProviderType::local) {
            localStatus_ = symbolLabel("", "", Color::warmAccent(), SystemStyle::font(T::caption, QFont::Medium), card);
            localStatus_->setObjectName("localStatus");
            // A long status wraps inside its card rather than widen it.
            localStatus_->setWordWrap(true);
            column->addWidget(localStatus_);
        }
        column->addStretch(1);
        // The three cards share the row equally, whatever their texts ask for.
        card->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row->addWidget(card, 1);
        cards_[provider] = card;
        connect(card, &WarmCardWidget::clicked, this, [this, provider] { selectProvider(provider); });
    }
    providersLayout->addLayout(row);

    keyCard_ = new QWidget(providers_);
    keyCard_->setObjectName("keyCard");
    keyCard_->setAttribute(Qt::WA_StyledBackground);
    keyCard_->setStyleSheet(QString("#keyCard { background: %1; border-radius: 12px; }").arg(Color::warmAccentSurface().name()));
    auto* keyLayout = new QVBoxLayout(keyCard_);
    keyLayout->setContentsMargins(16, 16, 16, 16);
    keyLayout->setSpacing(12);
    verified_ = new QWidget(keyCard_);
    auto* verifiedLayout = new QVBoxLayout(verified_);
    verifiedLayout->setContentsMargins(0, 0, 0, 0);
    auto* verifiedText = symbolLabel("checkmark.circle.fill", tr("API key saved and verified"), Color::warmAccent(),
                                     SystemStyle::font(T::subheadline, QFont::Medium), verified_);
    verifiedText->setAlignment(Qt::AlignLeft);
    verifiedLayout->addWidget(verifiedText);
    preview_ = warmLabel("", Color::warmSecondaryText(), SystemStyle::monospaced(T::caption), verified_);
    preview_->setAlignment(Qt::AlignLeft);
    preview_->setObjectName("preview");
    verifiedLayout->addWidget(preview_);
    auto* change = new QPushButton(tr("Change"), verified_);
    change->setObjectName("changeButton");
    WarmOutlinePillButtonStyle::apply(change);
    verifiedLayout->addWidget(change, 0, Qt::AlignLeft);
    keyLayout->addWidget(verified_);
    entry_ = new QWidget(keyCard_);
    auto* entryLayout = new QVBoxLayout(entry_);
    entryLayout->setContentsMargins(0, 0, 0, 0);
    entryLayout->setSpacing(12);
    keyLink_ = new QLabel(entry_);
    keyLink_->setObjectName("keyLink");
    keyLink_->setFont(SystemStyle::font(T::caption));
    keyLink_->setTextFormat(Qt::RichText);
    keyLink_->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    keyLink_->setCursor(Qt::PointingHandCursor);
    connect(keyLink_, &QLabel::linkActivated, this, [this](const QString& link) { openURL_(QUrl(link)); });
    entryLayout->addWidget(keyLink_);
    keyInput_ = new QLineEdit(entry_);
    keyInput_->setObjectName("keyInput");
    keyInput_->setEchoMode(QLineEdit::Password);
    keyInput_->setStyleSheet(QString("QLineEdit { background: white; color: %1; border: 1px solid %2; border-radius: 8px; padding: 10px; }")
                                 .arg(Color::warmPrimaryText().name(), Color::warmBorder().name()));
    entryLayout->addWidget(keyInput_);
    verifyButton_ = new QPushButton(tr("Save & Verify"), entry_);
    verifyButton_->setObjectName("verifyButton");
    WarmPillButtonStyle::apply(verifyButton_);
    entryLayout->addWidget(verifyButton_, 0, Qt::AlignLeft);
    status_ = new SymbolLabel(entry_);
    status_->setObjectName("statusLine");
    status_->setFont(SystemStyle::font(T::caption));
    entryLayout->addWidget(status_);
    keyLayout->addWidget(entry_);
    providersLayout->addWidget(keyCard_);
    layout->addWidget(providers_);
    layout->addStretch();

    connect(toggle_, &QCheckBox::toggled, this, [this](bool on) {
        Settings::write(defaults_, Settings::llmEnabled, on);
        enhancementToggled(on);
    });
    connect(keyInput_, &QLineEdit::textChanged, this, &EnhanceStepView::refresh);
    connect(keyInput_, &QLineEdit::returnPressed, this, &EnhanceStepView::verifyKey);
    connect(verifyButton_, &QPushButton::clicked, this, &EnhanceStepView::verifyKey);
    connect(change, &QPushButton::clicked, this, &EnhanceStepView::changeKey);
    auto* watcher = new DefaultsWatcher(defaults_, {Settings::llmEnabled.key(), Settings::llmProvider.key()}, this);
    connect(watcher, &DefaultsWatcher::changed, this, [this](const QString& key) {
        if (key.toStdString() == Settings::llmProvider.name && storedProvider() != lastProvider_) {
            lastProvider_ = storedProvider();
            providerChanged();
        }
        refresh();
    });
    const auto followLocalModel = [this] {
        refresh();
        reportReadiness();
    };
    connect(&localModelManager_, &LocalLLMModelManager::isDownloadingChanged, this, followLocalModel);
    connect(&localModelManager_, &LocalLLMModelManager::isDownloadedChanged, this, followLocalModel);
    connect(&localModelManager_, &LocalLLMModelManager::downloadProgressChanged, this, &EnhanceStepView::refresh);
    connect(&localModelManager_, &LocalLLMModelManager::downloadErrorChanged, this, followLocalModel);
    restoreValidation();  // the appear action
    refresh();
}

EnhanceStepView::~EnhanceStepView() { ++checkGeneration_; }

QUrl EnhanceStepView::keyPage(LLMProviderType provider) {
    switch (provider) {
    case LLMProviderType::claude: return QUrl("https://console.anthropic.com/settings/keys");
    case LLMProviderType::openai: return QUrl("https://platform.openai.com/api-keys");
    default: return {};
    }
}

LLMProviderType EnhanceStepView::storedProvider() const {
    return llmProviderTypeFromRawValue(Settings::read(defaults_, Settings::llmProvider)).value_or(LLMProviderType::none);
}

bool EnhanceStepView::stepIsReady() const {
    if (!Settings::read(defaults_, Settings::llmEnabled)) return true;
    // On-device enhancement whose model could not be fetched would fail every dictation: the
    // user retries, picks another provider or turns enhancement off.
    if (storedProvider() == LLMProviderType::local) {
        return localModelManager_.isDownloaded() || localModelManager_.isDownloading();
    }
    if (!keyProvider(storedProvider())) return true;
    return validationState_ == ValidationState::valid;
}

void EnhanceStepView::reportReadiness() { canContinue_(stepIsReady()); }

void EnhanceStepView::setValidationState(ValidationState state, QString message) {
    const bool changed = state != validationState_ || message != errorMessage_;
    validationState_ = state;
    errorMessage_ = std::move(message);
    refresh();
    if (changed) reportReadiness();
}

void EnhanceStepView::restoreValidation() {
    // Verified only when this very key passed its last check: a stored key whose check failed
    // or never ran is entered and checked again.
    if (const auto key = keyProvider(storedProvider());
        key && keys_->hasKey(*key) && KeyVerification::lastResult(defaults_, *key) == KeyCheckResult::valid) {
        setValidationState(ValidationState::valid);
    }
    reportReadiness();
}

void EnhanceStepView::enhancementToggled(bool enabled) {
    if (enabled) {
        if (storedProvider() == LLMProviderType::none) {
            Settings::write(defaults_, Settings::llmProvider, rawValue(LLMProviderType::local));
            startLocalDownloadIfNeeded();
        }
    } else {
        Settings::write(defaults_, Settings::llmProvider, rawValue(LLMProviderType::none));
    }
    reportReadiness();
}

void EnhanceStepView::providerChanged() {
    ++checkGeneration_;
    keyInput_->clear();
    setValidationState(ValidationState::idle);
    restoreValidation();
}

void EnhanceStepView::selectProvider(LLMProviderType provider) {
    Settings::write(defaults_, Settings::llmProvider, rawValue(provider));
    if (provider == LLMProviderType::local) startLocalDownloadIfNeeded();
}

void EnhanceStepView::startLocalDownloadIfNeeded() {
    if (!localModelManager_.isDownloaded() && !localModelManager_.isDownloading()) localModelManager_.downloadModel();
}

void EnhanceStepView::verifyKey() {
    const std::string key = keyInput_->text().toStdString();
    if (key.empty()) return;
    const auto provider = keyProvider(storedProvider());
    if (!provider) return;
    const unsigned generation = ++checkGeneration_;
    setValidationState(ValidationState::validating);
    // Stored before it is checked, off the GUI thread: a locked keyring can hold the keychain
    // call up to its time limit.
    APIKeyWriter::save(this, keys_, key, *provider, [this, generation, provider](std::optional<QString> failure) {
        if (checkGeneration_ != generation) return;  // cancelled: apply nothing
        if (failure) {
            setValidationState(ValidationState::error, *failure);
            return;
        }
        checkStoredKey(*provider, generation);
    });
}

void EnhanceStepView::checkStoredKey(APIKeyProvider provider, unsigned generation) {
    QPointer<EnhanceStepView> self(this);
    keyChecker_(provider, [self, generation, provider](const KeyCheckAnswer& answer) {
        if (!self || self->checkGeneration_ != generation) return;  // cancelled: apply nothing
        KeyVerification::record(self->defaults_, provider, answer.result);
        switch (answer.result) {
        case KeyCheckResult::valid:
            self->keyInput_->clear();
            self->setValidationState(ValidationState::valid);
            break;
        case KeyCheckResult::invalid:
            APIKeyWriter::remove(self, self->keys_, provider, {});
            self->setValidationState(ValidationState::invalid);
            break;
        case KeyCheckResult::unavailable:
        case KeyCheckResult::unreachable:
            // No answer about the key itself: it stays stored, the user may try again. Where the
            // service answered (a model the key may not use, a rate limit), its own words say why.
            self->setValidationState(ValidationState::error, answer.serviceMessage.empty()
                                                                 ? QString::fromUtf8(couldNotConnect)
                                                                 : QString::fromStdString(answer.serviceMessage));
            break;
        }
    });
}

void EnhanceStepView::changeKey() {
    keyInput_->clear();
    setValidationState(ValidationState::idle);
}

void EnhanceStepView::refresh() {
    const bool enabled = Settings::read(defaults_, Settings::llmEnabled);
    const LLMProviderType provider = storedProvider();
    {
        const QSignalBlocker block(toggle_);
        toggle_->setChecked(enabled);
    }
    providers_->setVisible(enabled);
    for (const auto& [type, card] : cards_) card->setSelected(type == provider);
    if (localModelManager_.isDownloading()) {
        localStatus_->setSymbol("", Color::warmAccent());
        localStatus_->setText(QString::fromUtf8("Downloading\u2026 %1%").arg(int(localModelManager_.downloadProgress() * 100)));
    } else if (!localModelManager_.downloadError().empty()) {
        localStatus_->setSymbol("exclamationmark.triangle.fill", QColor("#d0312d"));
        // The same plain sentence as the Settings card: offline says so, and the card is clicked again.
        const QString error = QString::fromStdString(localModelManager_.downloadError());
        localStatus_->setText(ProviderCard::failureSentence(error));
        localStatus_->setToolTip(plainToolTip(error));
    } else if (localModelManager_.isDownloaded()) {
        localStatus_->setSymbol("checkmark.circle.fill", Color::warmAccent());
        localStatus_->setText(tr("Ready"));
    } else {
        localStatus_->setSymbol("", Color::warmAccent());
        localStatus_->setText(provider == LLMProviderType::local ? tr("Will download on select") : QString());
    }
    const auto key = keyProvider(provider);
    keyCard_->setVisible(key.has_value());
    const bool valid = validationState_ == ValidationState::valid;
    verified_->setVisible(valid);
    entry_->setVisible(!valid);
    if (const QUrl page = keyPage(provider); page.isValid()) {
        // The text and a small out-of-window arrow, both in the accent colour, as one link.
        const QString arrow = QString("<img src=\"data:image/png;base64,%1\" width=\"10\" height=\"10\">")
                                  .arg(QString::fromLatin1(symbolPng("arrow.up.right.square", Color::warmAccent())));
        keyLink_->setText(QString("<a href=\"%1\" style=\"color: %2; text-decoration: none;\">%3%4 %5</a>")
                              .arg(page.toString(), Color::warmAccent().name(), tr("Get your key at "), page.host(), arrow));
    }
    if (key) {
        preview_->setText(QString::fromStdString(keys_->preview(*key).value_or("")));
        keyInput_->setPlaceholderText(provider == LLMProviderType::claude ? tr("Paste your Claude API key (sk-ant-...)")
                                                                           : tr("Paste your OpenAI API key (sk-...)"));
    }
    const bool validating = validationState_ == ValidationState::validating;
    verifyButton_->setText(validating ? tr("Verifying...") : tr("Save & Verify"));
    verifyButton_->setEnabled(!keyInput_->text().isEmpty() && !validating);
    // Red and orange darkened just enough to read as text on the key card (4.5:1).
    if (validationState_ == ValidationState::invalid) {
        const QColor red = Color::readableOn(QColor(208, 49, 45), Color::warmAccentSurface());
        status_->setSymbol("xmark.circle.fill", red);
        status_->setText(QString::fromUtf8("Invalid key \u2014 please check and try again"));
        status_->setStyleSheet(QString("color: %1;").arg(red.name()));
    } else if (validationState_ == ValidationState::error) {
        const QColor orange = Color::readableOn(QColor("#e67e22"), Color::warmAccentSurface());
        status_->setSymbol("exclamationmark.triangle.fill", orange);
        status_->setText(errorMessage_);
        status_->setStyleSheet(QString("color: %1;").arg(orange.name()));
    } else {
        status_->clear();
    }
    status_->setVisible(!status_->text().isEmpty());
}

}  // namespace murmly
