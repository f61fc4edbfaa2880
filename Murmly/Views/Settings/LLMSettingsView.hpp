#pragma once

#include "Murmly/Core/LLMProviderType.hpp"
#include "Murmly/Core/Settings.hpp"
#include "Murmly/Enhancement/APIKeyCheck.hpp"

#include <QWidget>

#include <array>
#include <memory>
#include <map>

class QCheckBox;
class QComboBox;
class QPlainTextEdit;

namespace foundation {
class UserDefaults;
}

namespace murmly {

class APIKeyStore;

class APIKeyField;
class FormSection;
class LocalLLMModelManager;
class ProviderCard;
class ViewClock;

// Switches the clean-up of transcripts on and off and configures it: provider, a cloud
// provider's key and model, and the prompt preset or the user's own prompt. Every control writes
// its setting at once. Choosing the on-device provider starts its model's download, which goes
// on when the tab or the window is closed.
class LLMSettingsView : public QWidget {
    Q_OBJECT

public:
    LLMSettingsView(foundation::UserDefaults& defaults, LocalLLMModelManager& localModelManager, ViewClock& clock,
                    KeyChecker keyChecker, std::shared_ptr<APIKeyStore> keys, QWidget* parent = nullptr);

    ProviderCard* card(LLMProviderType provider) const;
    FormSection* styleSection() const { return styleSection_; }
    FormSection* mainSection() const { return mainSection_; }
    // Runs a card's tap: stores the provider, and for the on-device one starts its download
    // when the model is neither present nor downloading.
    void selectProvider(LLMProviderType provider);

private:
    bool isKeyUsable(LLMProviderType provider) const;
    void refresh();
    QWidget* cloudInline(APIKeyProvider keyProvider, const Settings::TextKey& model,
                         const std::array<std::pair<const char*, const char*>, 2>& choices, QComboBox*& picker);

    foundation::UserDefaults& defaults_;
    LocalLLMModelManager& localModelManager_;
    ViewClock& clock_;
    KeyChecker keyChecker_;
    std::shared_ptr<APIKeyStore> keys_;
    QCheckBox* enabled_;
    std::array<ProviderCard*, 4> cards_{};
    QComboBox* claudeModel_ = nullptr;
    QComboBox* openAIModel_ = nullptr;
    FormSection* mainSection_;
    FormSection* styleSection_;
    QComboBox* stylePicker_;
    QPlainTextEdit* customPrompt_;
};

}  // namespace murmly
