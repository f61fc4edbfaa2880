#pragma once

#include "Murmly/Core/LLMProviderType.hpp"
#include "Murmly/Enhancement/APIKeyCheck.hpp"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <map>

class QCheckBox;
class QLabel;
class QLineEdit;
class QUrl;
class QPushButton;

namespace foundation {
class UserDefaults;
}

namespace murmly {

class APIKeyStore;

class LocalLLMModelManager;
class SymbolLabel;
class WarmCardWidget;

// The onboarding step that switches enhancement on, picks its provider and, for a cloud
// provider, saves and checks the API key on the spot. Ready while enhancement is off, with a
// provider that needs no key, or with a key found valid.
class EnhanceStepView : public QWidget {
    Q_OBJECT

public:
    enum class ValidationState { error, idle, validating, valid, invalid };
    static constexpr const char* couldNotConnect = "Could not connect \u2014 try again later.";

    EnhanceStepView(foundation::UserDefaults& defaults, LocalLLMModelManager& localModelManager, KeyChecker keyChecker,
                    std::shared_ptr<APIKeyStore> keys, std::function<void(bool)> canContinue,
                    QWidget* parent = nullptr);
    ~EnhanceStepView() override;

    ValidationState validationState() const noexcept { return validationState_; }
    QString errorMessage() const { return errorMessage_; }
    bool stepIsReady() const;
    QLineEdit* keyInput() const { return keyInput_; }
    // The vendor's page where its users make API keys; empty for providers without a key.
    static QUrl keyPage(LLMProviderType provider);
    // Opens the key page; the desktop's browser by default (tests put their own in).
    void setURLOpener(std::function<void(const QUrl&)> opener) { openURL_ = std::move(opener); }

    void enhancementToggled(bool enabled);
    void selectProvider(LLMProviderType provider);
    void verifyKey();
    void changeKey();

private:
    // The key check of a key just stored, unless a later verifyKey or a provider change
    // cancelled it (`generation`).
    void checkStoredKey(APIKeyProvider provider, unsigned generation);
    LLMProviderType storedProvider() const;
    void providerChanged();
    void restoreValidation();
    void startLocalDownloadIfNeeded();
    void setValidationState(ValidationState state, QString message = {});
    void reportReadiness();
    void refresh();

    foundation::UserDefaults& defaults_;
    LocalLLMModelManager& localModelManager_;
    KeyChecker keyChecker_;
    std::shared_ptr<APIKeyStore> keys_;
    std::function<void(bool)> canContinue_;
    ValidationState validationState_ = ValidationState::idle;
    QString errorMessage_;
    LLMProviderType lastProvider_;
    unsigned checkGeneration_ = 0;  // a check whose generation is stale applies nothing

    QCheckBox* toggle_;
    QWidget* providers_;
    std::map<LLMProviderType, WarmCardWidget*> cards_;
    SymbolLabel* localStatus_;
    QWidget* keyCard_;
    QWidget* verified_;
    QLabel* preview_;
    QWidget* entry_;
    QLineEdit* keyInput_;
    QPushButton* verifyButton_;
    SymbolLabel* status_;
    QLabel* keyLink_;
    std::function<void(const QUrl&)> openURL_;
};

}  // namespace murmly
