#pragma once

#include <QString>
#include <QWidget>

#include <map>
#include <string>

namespace foundation {
class UserDefaults;
}

namespace murmly {

class ErrorPresenter;
class FormSection;
class ModelCard;
class ModelManager;
class STTEngineRegistry;
struct STTModel;

// Chooses the speech engine and manages its model files: one card per catalogue entry that
// follows the shared model manager and engine registry, and a line of advice on which engine
// suits the dictation language.
class STTSettingsView : public QWidget {
    Q_OBJECT

public:
    // The advice for the language chosen in the General tab; the active engine plays no part.
    static QString languageAdvice(bool autoDetectLanguage, const std::string& selectedLanguage);

    STTSettingsView(foundation::UserDefaults& defaults, ModelManager& modelManager, STTEngineRegistry& registry,
                    ErrorPresenter& errorPresenter, QWidget* parent = nullptr);

    ModelCard* card(const std::string& modelId) const;
    FormSection* section() const { return section_; }

    void onSelect(const STTModel& model);
    void onDownload(const STTModel& model);
    void onRetry(const STTModel& model);
    void onDelete(const STTModel& model);

private:
    void refresh();

    foundation::UserDefaults& defaults_;
    ModelManager& modelManager_;
    STTEngineRegistry& registry_;
    ErrorPresenter& errorPresenter_;
    FormSection* section_;
    std::map<std::string, ModelCard*> cards_;
};

}  // namespace murmly
