#pragma once

#include "Murmly/Enhancement/APIKeyProvider.hpp"
#include "Murmly/Enhancement/APIKeyCheck.hpp"
#include "Murmly/ViewModels/ViewClock.hpp"

#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace foundation {
class UserDefaults;
}

namespace murmly {

class APIKeyStore;

class DefaultsWatcher;

// Entry, check, replacement and removal of the API key of one cloud provider. The key lives only
// in the key store; the field learns whether one is stored, and its masked preview, from the two
// settings the store keeps ("<account>_exists", "<account>_preview"), so a key saved or removed
// elsewhere moves the field between its rows by itself. The key is typed into a password field
// and never shown.
class APIKeyField : public QWidget {
    Q_OBJECT

public:
    struct StatusMessage {
        QString text;
        bool isError = false;
        friend bool operator==(const StatusMessage&, const StatusMessage&) = default;
    };
    // How long a success ("Saved!", "Valid") is shown; an error stays until the field changes
    // (the text typed, or the next action).
    static constexpr std::chrono::milliseconds statusDuration{3000};

    APIKeyField(APIKeyProvider provider, foundation::UserDefaults& defaults, ViewClock& clock, KeyChecker keyChecker,
                std::shared_ptr<APIKeyStore> keys, QWidget* parent = nullptr);
    ~APIKeyField() override;

    APIKeyProvider provider() const noexcept { return provider_; }
    bool isEditing() const noexcept { return isEditing_; }
    // While a key typed in waits for the keychain to store it.
    bool isSaving() const noexcept { return isSaving_; }
    bool hasKey() const;
    QString preview() const;
    const std::optional<StatusMessage>& statusMessage() const noexcept { return statusMessage_; }

    void startEditing();
    void cancelEditing();
    // Store the key typed in, and remove the stored one: the keychain is asked off the GUI thread,
    // and the field shows the answer when it comes.
    void saveKey();
    void verifyKey();
    void removeKey();
    void showStatus(const QString& text, bool isError);


signals:
    // The answer of a "Verify", for the provider's card.
    void checked(KeyCheckResult result);

private:
    void setStatus(std::optional<StatusMessage> message);
    void cancelDismissTimer();
    void refresh();

    APIKeyProvider provider_;
    foundation::UserDefaults& defaults_;
    ViewClock& clock_;
    KeyChecker keyChecker_;
    std::shared_ptr<APIKeyStore> keys_;
    std::string existsKey_;
    std::string previewKey_;
    bool isEditing_ = false;
    bool isSaving_ = false;
    std::optional<StatusMessage> statusMessage_;
    ViewClock::TimerHandle dismissTimer_;

    DefaultsWatcher* watcher_;
    QWidget* editingRow_;
    QWidget* storedRow_;
    QWidget* noKeyRow_;
    QLineEdit* keyInput_;
    QPushButton* saveButton_;
    QLabel* previewLabel_;
    QLabel* statusLabel_;
};

}  // namespace murmly
