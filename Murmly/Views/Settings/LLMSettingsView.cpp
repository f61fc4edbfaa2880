#include "Murmly/Views/Settings/LLMSettingsView.hpp"

#include "Murmly/Enhancement/KeyVerification.hpp"

#include "Murmly/Core/Settings.hpp"
#include "Murmly/Enhancement/ClaudeProvider.hpp"
#include "Murmly/Enhancement/EnhancementPrompt.hpp"
#include "Murmly/Enhancement/LocalLLMModelManager.hpp"
#include "Murmly/Enhancement/OpenAIProvider.hpp"
#include "Murmly/Views/Settings/APIKeyField.hpp"
#include "Murmly/ViewModels/DefaultsWatcher.hpp"
#include "Murmly/Views/Settings/FormSection.hpp"
#include "Murmly/Views/Settings/ProviderCard.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace murmly {
namespace {

LLMProviderType storedProvider(const foundation::UserDefaults& defaults) {
    return llmProviderTypeFromRawValue(Settings::read(defaults, Settings::llmProvider)).value_or(LLMProviderType::none);
}

}  // namespace

LLMSettingsView::LLMSettingsView(foundation::UserDefaults& defaults, LocalLLMModelManager& localModelManager,
                                 ViewClock& clock, KeyChecker keyChecker, std::shared_ptr<APIKeyStore> keys,
                                 QWidget* parent)
    : QWidget(parent),
      defaults_(defaults),
      localModelManager_(localModelManager),
      clock_(clock),
      keyChecker_(std::move(keyChecker)),
      keys_(std::move(keys)) {
    setObjectName("llmSettings");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(18);

    auto* main = new FormSection(tr("AI Enhancement"), this);
    mainSection_ = main;
    enabled_ = new QCheckBox(tr("Enable AI text enhancement"), main);
    enabled_->setObjectName("llmEnabled");
    main->addRow(enabled_);
    for (const LLMProviderType provider : allLLMProviderTypes()) {
        QWidget* inlineContent = nullptr;
        if (provider == LLMProviderType::claude) {
            inlineContent = cloudInline(APIKeyProvider::claude, Settings::claudeModel,
                                        {{{"Claude Sonnet 4", "claude-sonnet-4-20250514"},
                                          {"Claude Haiku 3.5", "claude-3-5-haiku-20241022"}}},
                                        claudeModel_);
        } else if (provider == LLMProviderType::openai) {
            inlineContent = cloudInline(APIKeyProvider::openai, Settings::openAIModel,
                                        {{{"GPT-4o Mini", "gpt-4o-mini"}, {"GPT-4o", "gpt-4o"}}}, openAIModel_);
        }
        auto* card = new ProviderCard(provider, inlineContent, main);
        cards_[static_cast<std::size_t>(provider)] = card;
        main->addRow(card);
        connect(card, &SettingsCard::clicked, this, [this, provider] { selectProvider(provider); });
    }
    layout->addWidget(main);

    styleSection_ = new FormSection(tr("Enhancement Style"), this);
    auto* pickerRow = new QWidget(styleSection_);
    auto* pickerLayout = new QHBoxLayout(pickerRow);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    pickerLayout->addWidget(new QLabel(tr("Enhancement style"), pickerRow));
    pickerLayout->addStretch();
    stylePicker_ = new QComboBox(pickerRow);
    stylePicker_->setObjectName("enhancementStyle");
    for (const auto& preset : EnhancementPrompt::builtInPrompts()) {
        stylePicker_->addItem(QString::fromStdString(preset.name), QString::fromStdString(preset.id));
    }
    stylePicker_->addItem(tr("Custom"), QString("custom"));
    pickerLayout->addWidget(stylePicker_);
    styleSection_->addRow(pickerRow);
    customPrompt_ = new QPlainTextEdit(styleSection_);
    customPrompt_->setObjectName("customPrompt");
    customPrompt_->setFixedHeight(80);
    styleSection_->addRow(customPrompt_);
    layout->addWidget(styleSection_);
    layout->addStretch();

    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) { Settings::write(defaults_, Settings::llmEnabled, on); });
    connect(stylePicker_, &QComboBox::activated, this, [this](int index) {
        Settings::write(defaults_, Settings::enhancementPromptId, stylePicker_->itemData(index).toString().toStdString());
    });
    connect(customPrompt_, &QPlainTextEdit::textChanged, this, [this] {
        const std::string text = customPrompt_->toPlainText().toStdString();
        if (text != Settings::read(defaults_, Settings::customPrompt)) Settings::write(defaults_, Settings::customPrompt, text);
    });
    // The keys' states too: a dictation that finds a key refused says so while this tab is open.
    std::vector<std::string> watched{Settings::llmEnabled.key(),         Settings::llmProvider.key(),
                                     Settings::enhancementPromptId.key(), Settings::customPrompt.key(),
                                     Settings::claudeModel.key(),         Settings::openAIModel.key()};
    for (const APIKeyProvider account : allAPIKeyProviders()) {
        for (auto& key : KeyVerification::settingKeys(account)) watched.push_back(std::move(key));
    }
    auto* watcher = new DefaultsWatcher(defaults_, watched, this);
    connect(watcher, &DefaultsWatcher::changed, this, &LLMSettingsView::refresh);
    connect(&localModelManager_, &LocalLLMModelManager::isDownloadingChanged, this, &LLMSettingsView::refresh);
    connect(&localModelManager_, &LocalLLMModelManager::isDownloadedChanged, this, &LLMSettingsView::refresh);
    connect(&localModelManager_, &LocalLLMModelManager::downloadProgressChanged, this, &LLMSettingsView::refresh);
    connect(&localModelManager_, &LocalLLMModelManager::downloadErrorChanged, this, &LLMSettingsView::refresh);
    refresh();
}

QWidget* LLMSettingsView::cloudInline(APIKeyProvider keyProvider, const Settings::TextKey& model,
                                      const std::array<std::pair<const char*, const char*>, 2>& choices,
                                      QComboBox*& picker) {
    auto* content = new QWidget(this);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* field = new APIKeyField(keyProvider, defaults_, clock_, keyChecker_, keys_, content);
    connect(field, &APIKeyField::checked, this, [this, keyProvider](KeyCheckResult result) {
        KeyVerification::record(defaults_, keyProvider, result);
        refresh();
    });
    layout->addWidget(field);
    auto* row = new QWidget(content);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->addWidget(new QLabel(tr("Model"), row));
    rowLayout->addStretch();
    picker = new QComboBox(row);
    picker->setObjectName(QString::fromStdString(model.key()));
    for (const auto& [label, id] : choices) picker->addItem(label, QString(id));
    rowLayout->addWidget(picker);
    layout->addWidget(row);
    QComboBox* box = picker;
    connect(box, &QComboBox::activated, this, [this, box, &model](int index) {
        Settings::write(defaults_, model, box->itemData(index).toString().toStdString());
    });
    return content;
}

bool LLMSettingsView::isKeyUsable(LLMProviderType provider) const {
    const std::optional<APIKeyProvider> key = apiKeyProvider(provider);
    return !key || KeyVerification::isUsable(defaults_, *key);
}

ProviderCard* LLMSettingsView::card(LLMProviderType provider) const { return cards_[static_cast<std::size_t>(provider)]; }

void LLMSettingsView::selectProvider(LLMProviderType provider) {
    Settings::write(defaults_, Settings::llmProvider, rawValue(provider));
    // The raw transcript is enhancement turned off: the toggle says so too, rather than stay on
    // with nothing to enhance.
    if (provider == LLMProviderType::none) Settings::write(defaults_, Settings::llmEnabled, false);
    if (provider == LLMProviderType::local && !localModelManager_.isDownloaded() && !localModelManager_.isDownloading()) {
        localModelManager_.downloadModel();
    }
}

void LLMSettingsView::refresh() {
    const bool enabled = Settings::read(defaults_, Settings::llmEnabled);
    const LLMProviderType provider = storedProvider(defaults_);
    {
        const QSignalBlocker block(enabled_);
        enabled_->setChecked(enabled);
    }
    for (const LLMProviderType type : allLLMProviderTypes()) {
        ProviderCard* providerCard = card(type);
        providerCard->setVisible(enabled);
        const bool isLocal = type == LLMProviderType::local;
        // With enhancement on, "None" is no choice made: no card is "Active" until a provider is.
        providerCard->setState({type == provider && type != LLMProviderType::none, isLocal && localModelManager_.isDownloading(),
                                !isLocal || localModelManager_.isDownloaded(),
                                isLocal ? localModelManager_.downloadProgress() : 0.0,
                                isLocal ? QString::fromStdString(localModelManager_.downloadError()) : QString(),
                                isKeyUsable(type)});
    }
    for (const auto& [picker, model] : {std::pair{claudeModel_, &Settings::claudeModel}, std::pair{openAIModel_, &Settings::openAIModel}}) {
        const QSignalBlocker block(picker);
        const std::string stored = Settings::read(defaults_, *model);
        picker->setCurrentIndex(picker->findData(QString::fromStdString(stored)));
    }

    mainSection_->setFooter(enabled && provider == LLMProviderType::none
                                ? tr("Choose a provider to enhance your dictations.")
                                : QString());
    styleSection_->setVisible(enabled && provider != LLMProviderType::none);
    const std::string promptId = Settings::read(defaults_, Settings::enhancementPromptId);
    {
        const QSignalBlocker block(stylePicker_);
        stylePicker_->setCurrentIndex(stylePicker_->findData(QString::fromStdString(promptId)));
    }
    customPrompt_->setVisible(promptId == "custom");
    const QString prompt = QString::fromStdString(Settings::read(defaults_, Settings::customPrompt));
    if (customPrompt_->toPlainText() != prompt) {
        const QSignalBlocker block(customPrompt_);
        customPrompt_->setPlainText(prompt);
    }
    if (const auto preset = EnhancementPrompt::builtIn(promptId)) {
        styleSection_->setFooter(QString::fromStdString(preset->footerDescription));
    } else if (promptId == "custom") {
        styleSection_->setFooter(tr("Uses your custom prompt to transform the transcription."));
    } else {
        styleSection_->setFooter({});
    }
}

}  // namespace murmly
