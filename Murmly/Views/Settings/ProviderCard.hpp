#pragma once

#include "Murmly/Core/LLMProviderType.hpp"
#include "Murmly/Views/Settings/SettingsCard.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace murmly {

class CardHeader;

// One enhancement provider of the AI tab. Its status shows the on-device model's download
// ("Downloading…", "Download") or that it is the active provider; while selected, a cloud
// provider's card opens an inline area with its key field and model menu.
class ProviderCard : public SettingsCard {
    Q_OBJECT

public:
    struct State {
        bool isSelected = false;
        bool isDownloading = false;
        bool isModelDownloaded = true;
        // The local model's download: how far it has come, and why the last one failed.
        double downloadProgress = 0;
        QString downloadError;
        // For a cloud provider: a key is stored, and no check since it was saved found it invalid
        // or could not verify it. Without one the card is not "Active".
        bool isKeyUsable = true;
    };

    // The card's symbol, name and description.
    static QString symbol(LLMProviderType provider);
    static QString description(LLMProviderType provider);

    // `inlineContent` (may be null) is shown under the header while the inline area is open.
    ProviderCard(LLMProviderType provider, QWidget* inlineContent, QWidget* parent = nullptr);

    LLMProviderType provider() const noexcept { return provider_; }
    void setState(const State& state);
    // "Downloading… 42%", "Download" (also after a failed download), "Active", "Key needed"
    // (a selected cloud provider without a usable key) or empty.
    QString statusText() const;
    bool isInlineAreaOpen() const;
    // The plain sentence shown for a failed download of the on-device model.
    static QString failureSentence(const QString& error);

private:
    LLMProviderType provider_;
    State state_;
    CardHeader* header_;
    QWidget* downloading_;
    QLabel* downloadingText_;
    QWidget* failure_;
    QLabel* errorText_;
    QLabel* details_;
    QPushButton* showDetails_;
    QLabel* download_;
    QLabel* active_;
    QLabel* keyNeeded_;
    QWidget* inlineArea_;
};

}  // namespace murmly
