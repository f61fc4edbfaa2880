#include "Murmly/Enhancement/LocalLLMModelManager.hpp"

#include <QMetaObject>

#include <algorithm>

#include "Platform/Foundation/FileLocations.hpp"
#include "Platform/LanguageModel/HubClient.hpp"
#include "Platform/LanguageModel/LLMModelFactory.hpp"
#include "Platform/LanguageModel/LanguageModelError.hpp"
#include "Platform/LanguageModel/ModelContainer.hpp"

namespace murmly {

std::unique_ptr<LocalLLMModelManager> LocalLLMModelManager::standard(const foundation::UserDefaults& settings,
                                                                    QObject* parent) {
    ProgressLoader loader = [](const languagemodel::ModelConfiguration& configuration,
                               const std::function<void(double)>& progress) {
        return languagemodel::LLMModelFactory::shared().loadContainer(languagemodel::HubClient::shared(), configuration,
                                                                      progress);
    };
    return std::make_unique<LocalLLMModelManager>(
        settings, std::move(loader),
        []() -> std::optional<std::filesystem::path> {
            try {
                return foundation::FileLocations::caches() / "models";
            } catch (const std::exception&) {
                return std::nullopt;
            }
        },
        parent);
}

LocalLLMModelManager::LocalLLMModelManager(const foundation::UserDefaults& settings, Loader loader,
                                           ModelsFolder modelsFolder, QObject* parent)
    : LocalLLMModelManager(
          settings, ProgressLoader([loader = std::move(loader)](const languagemodel::ModelConfiguration& configuration,
                                                      const std::function<void(double)>&) { return loader(configuration); }),
          std::move(modelsFolder), parent) {}

LocalLLMModelManager::LocalLLMModelManager(const foundation::UserDefaults& settings, ProgressLoader loader,
                                           ModelsFolder modelsFolder, QObject* parent)
    : QObject(parent), settings_(settings), loader_(std::move(loader)), modelsFolder_(std::move(modelsFolder)) {
    checkDownloaded();
}

LocalLLMModelManager::~LocalLLMModelManager() {
    if (worker_.joinable()) worker_.join();
}

void LocalLLMModelManager::setIsDownloading(bool value) {
    if (isDownloading_ == value) return;
    isDownloading_ = value;
    emit isDownloadingChanged(value);
}

void LocalLLMModelManager::setIsDownloaded(bool value) {
    if (isDownloaded_ == value) return;
    isDownloaded_ = value;
    emit isDownloadedChanged(value);
}

void LocalLLMModelManager::checkDownloaded() {
    const auto models = modelsFolder_();
    if (!models) return;
    std::filesystem::path folder;
    try {
        // The same folder the hub client fills; an id that is no owner/name has none.
        folder = languagemodel::HubClient(*models).localFolder(LocalLLMProvider::modelConfiguration(settings_).id);
    } catch (const languagemodel::LanguageModelError&) {
        setIsDownloaded(false);
        return;
    }
    std::error_code error;
    bool found = false;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.size() >= 12 && name.compare(name.size() - 12, 12, ".safetensors") == 0) found = true;
    }
    setIsDownloaded(!error && found);
}

void LocalLLMModelManager::downloadModel() {
    if (isDownloaded_ || isDownloading_) return;
    if (!downloadError_.empty()) {
        downloadError_.clear();
        emit downloadErrorChanged();
    }
    downloadProgress_ = 0;
    emit downloadProgressChanged();
    setIsDownloading(true);
    if (worker_.joinable()) worker_.join();  // an earlier download that has ended
    worker_ = std::thread([this] {
        std::string failure;
        int lastPercent = 0;
        const auto progress = [this, &lastPercent](double fraction) {
            const int percent = int(std::clamp(fraction, 0.0, 1.0) * 100);
            if (percent == lastPercent) return;
            lastPercent = percent;
            QMetaObject::invokeMethod(this, [this, percent] {
                if (!isDownloading_) return;
                downloadProgress_ = percent / 100.0;
                emit downloadProgressChanged();
            }, Qt::QueuedConnection);
        };
        try {
            loader_(LocalLLMProvider::modelConfiguration(settings_), progress).reset();
        } catch (const std::exception& error) {
            failure = error.what();
        } catch (...) {
            failure = "Unknown error";
        }
        QMetaObject::invokeMethod(this, [this, failure] {
            downloadProgress_ = 0;
            emit downloadProgressChanged();
            if (!failure.empty()) {
                downloadError_ = failure;
                emit downloadErrorChanged();
            }
            setIsDownloading(false);
            if (failure.empty()) setIsDownloaded(true);
        }, Qt::QueuedConnection);
    });
}

}  // namespace murmly
