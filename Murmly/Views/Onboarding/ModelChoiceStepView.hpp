#pragma once

#include "Murmly/Engines/STTEngineType.hpp"

#include <QDateTime>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace murmly {

class ModelManager;
class STTEngineRegistry;
class SymbolLabel;
class WarmCardWidget;
struct STTModel;

// The first onboarding step: the two engines side by side. Picking one makes it the active
// engine and fetches its model when absent. The user may go on once the selected engine's model
// is on the device or on its way: downloading, or waiting for a connection (the download then
// goes on later, and the menu window and Settings keep its progress and Retry). The step reports
// that through `canContinue` when shown and on every change.
class ModelChoiceStepView : public QWidget {
    Q_OBJECT

public:
    enum class CardStatus { builtIn, failed, downloading, ready, willDownload, none };

    ModelChoiceStepView(ModelManager& modelManager, STTEngineRegistry& registry, std::function<void(bool)> canContinue,
                        QWidget* parent = nullptr);

    // Whether the selected engine's model is on the device.
    bool readiness() const;
    // Whether the user may go on: the model is ready, downloading or set up later.
    bool canContinue() const;
    CardStatus cardStatus(STTEngineType engine) const;
    QString cardStatusText(STTEngineType engine) const;
    void selectEngine(STTEngineType engine);
    void retryDownload(STTEngineType engine);

private:
    struct Card {
        WarmCardWidget* widget = nullptr;
        SymbolLabel* failedTitle = nullptr;
        SymbolLabel* status = nullptr;
        QLabel* tagline = nullptr;
        QProgressBar* progress = nullptr;
        QPushButton* retry = nullptr;
        QPushButton* showDetails = nullptr;
        QLabel* details = nullptr;
        QDateTime lastAttempt;
    };
    const STTModel* entry(STTEngineType engine) const;
    void refresh();

    ModelManager& modelManager_;
    STTEngineRegistry& registry_;
    std::function<void(bool)> canContinue_;
    bool lastCanContinue_ = false;
    bool rechecking_ = false;
    Card cards_[2];
};

}  // namespace murmly
