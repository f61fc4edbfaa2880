#pragma once

#include "Murmly/Engines/STTEngineType.hpp"

#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace murmly {

class ModelManager;
class STTEngineRegistry;
class WarmCardWidget;
struct STTModel;

// The first onboarding step: the two engines side by side. Picking one makes it the active
// engine and fetches its model when absent; the step is ready when the selected engine's model
// is on the device, and reports that through `canContinue` when shown and on every change.
class ModelChoiceStepView : public QWidget {
    Q_OBJECT

public:
    enum class CardStatus { builtIn, failed, downloading, ready, willDownload, none };

    ModelChoiceStepView(ModelManager& modelManager, STTEngineRegistry& registry, std::function<void(bool)> canContinue,
                        QWidget* parent = nullptr);

    bool readiness() const;
    CardStatus cardStatus(STTEngineType engine) const;
    QString cardStatusText(STTEngineType engine) const;
    void selectEngine(STTEngineType engine);
    void retryDownload(STTEngineType engine);

private:
    struct Card {
        WarmCardWidget* widget = nullptr;
        QLabel* status = nullptr;
        QLabel* tagline = nullptr;
        QProgressBar* progress = nullptr;
        QPushButton* retry = nullptr;
    };
    const STTModel* entry(STTEngineType engine) const;
    void refresh();

    ModelManager& modelManager_;
    STTEngineRegistry& registry_;
    std::function<void(bool)> canContinue_;
    bool lastReadiness_ = false;
    Card cards_[2];
};

}  // namespace murmly
