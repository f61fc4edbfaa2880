#include "Murmly/Views/Settings/STTSettingsView.hpp"

#include "Murmly/Core/Settings.hpp"
#include "Murmly/Engines/ModelManager.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Engines/STTModel.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/ViewModels/DefaultsWatcher.hpp"
#include "Murmly/Views/Settings/FormSection.hpp"
#include "Murmly/Views/Settings/ModelCard.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>

namespace murmly {
namespace {

std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MurmlyError& failure) {
        // Not "Failed to download model: Failed to download model: ..." once wrapped again.
        return failure.kind() == MurmlyError::Kind::modelDownloadFailed ? failure.detail() : failure.description();
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace

QString STTSettingsView::languageAdvice(bool autoDetectLanguage, const std::string& selectedLanguage) {
    const std::string language = autoDetectLanguage ? "auto" : selectedLanguage;
    if (language == "auto") {
        return tr("Parakeet is recommended for European languages. Switch to Whisper for Asian, Arabic, or other scripts.");
    }
    const auto& parakeet = STTModel::parakeetLanguages();
    if (std::find(parakeet.begin(), parakeet.end(), language) != parakeet.end()) {
        return QString::fromUtf8("Both models support your language \u2014 Parakeet is faster.");
    }
    return tr("Your selected language requires Whisper.");
}

STTSettingsView::STTSettingsView(foundation::UserDefaults& defaults, ModelManager& modelManager,
                                 STTEngineRegistry& registry, ErrorPresenter& errorPresenter, QWidget* parent)
    : QWidget(parent),
      defaults_(defaults),
      modelManager_(modelManager),
      registry_(registry),
      errorPresenter_(errorPresenter) {
    setObjectName("sttSettings");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    section_ = new FormSection(tr("Transcription Model"), this);
    layout->addWidget(section_);
    layout->addStretch();

    for (auto signal : {&ModelManager::availableModelsChanged, &ModelManager::activeDownloadsChanged,
                        &ModelManager::downloadProgressChanged, &ModelManager::downloadErrorChanged}) {
        connect(&modelManager_, signal, this, &STTSettingsView::refresh);
    }
    connect(&registry_, &STTEngineRegistry::activeEngineTypeChanged, this, &STTSettingsView::refresh);
    auto* watcher = new DefaultsWatcher(defaults_, {Settings::autoDetectLanguage.key(), Settings::selectedLanguage.key()}, this);
    connect(watcher, &DefaultsWatcher::changed, this, &STTSettingsView::refresh);
    refresh();
}

ModelCard* STTSettingsView::card(const std::string& modelId) const {
    const auto found = cards_.find(modelId);
    return found == cards_.end() ? nullptr : found->second;
}

void STTSettingsView::refresh() {
    for (const STTModel& model : modelManager_.availableModels()) {
        ModelCard::State state;
        state.model = model;
        state.isSelected = registry_.activeEngineType() == model.engineType;
        state.isDownloading = modelManager_.activeDownloads().count(model.id) > 0;
        if (const auto progress = modelManager_.downloadProgress().find(model.id);
            progress != modelManager_.downloadProgress().end()) {
            state.downloadProgress = progress->second;
        }
        if (const auto error = modelManager_.downloadError().find(model.id); error != modelManager_.downloadError().end()) {
            state.downloadError = error->second;
        }
        ModelCard* existing = card(model.id);
        if (existing) {
            existing->setState(state);
            continue;
        }
        auto* made = new ModelCard(state, section_);
        cards_[model.id] = made;
        section_->addRow(made);
        const std::string id = model.id;
        // The card's model is looked up afresh at each action: the catalogue entry may have changed.
        auto current = [this, id]() -> STTModel {
            for (const auto& entry : modelManager_.availableModels()) {
                if (entry.id == id) return entry;
            }
            return cards_.at(id)->state().model;
        };
        connect(made, &ModelCard::selectRequested, this, [this, current] { onSelect(current()); });
        connect(made, &ModelCard::downloadRequested, this, [this, current] { onDownload(current()); });
        connect(made, &ModelCard::retryRequested, this, [this, current] { onRetry(current()); });
        connect(made, &ModelCard::deleteRequested, this, [this, current] { onDelete(current()); });
    }
    section_->setFooter(languageAdvice(Settings::read(defaults_, Settings::autoDetectLanguage),
                                       Settings::read(defaults_, Settings::selectedLanguage)));
}

void STTSettingsView::onSelect(const STTModel& model) {
    if (model.isDownloaded) registry_.setActiveEngineType(model.engineType);
}

void STTSettingsView::onDownload(const STTModel& model) {
    // The manager and registry outlive the tab, so the download's end is handled even after the
    // tab or its window has gone; only the presenter, which belongs to the window, is guarded.
    STTEngineRegistry* registry = &registry_;
    QPointer<ErrorPresenter> presenter(&errorPresenter_);
    const STTEngineType engine = model.engineType;
    modelManager_.download(model, [registry, presenter, engine](std::exception_ptr error) {
        if (!error) {
            registry->setActiveEngineType(engine);
        } else if (presenter) {
            presenter->present(MurmlyError::modelDownloadFailed(errorText(error)));
        }
    });
}

void STTSettingsView::onRetry(const STTModel& model) {
    modelManager_.clearDownloadError(model.id);
    onDownload(model);
}

void STTSettingsView::onDelete(const STTModel& model) {
    if (model.isBundled) return;
    const bool wasActive = registry_.activeEngineType() == model.engineType;
    try {
        modelManager_.deleteModel(model);
    } catch (...) {
        // The card shows whatever state the manager has afterwards.
    }
    if (!wasActive) return;
    for (const STTModel& entry : modelManager_.availableModels()) {
        if (entry.id != model.id && entry.isDownloaded) {
            registry_.setActiveEngineType(entry.engineType);
            return;
        }
    }
}

}  // namespace murmly
