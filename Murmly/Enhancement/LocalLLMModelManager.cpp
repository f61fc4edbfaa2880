#include "Murmly/Enhancement/LocalLLMModelManager.hpp"

#include <QMetaObject>

#include "Platform/Foundation/FileLocations.hpp"
#include "Platform/LanguageModel/HubClient.hpp"
#include "Platform/LanguageModel/LanguageModelError.hpp"
#include "Platform/LanguageModel/ModelContainer.hpp"

namespace murmly {

std::unique_ptr<LocalLLMModelManager> LocalLLMModelManager::standard(QObject* parent) {
    return std::make_unique<LocalLLMModelManager>(
        LocalLLMProvider::defaultLoader(),
        []() -> std::optional<std::filesystem::path> {
            try {
                return foundation::FileLocations::caches() / "models";
            } catch (const std::exception&) {
                return std::nullopt;
            }
        },
        parent);
}

LocalLLMModelManager::LocalLLMModelManager(Loader loader, ModelsFolder modelsFolder, QObject* parent)
    : QObject(parent), loader_(std::move(loader)), modelsFolder_(std::move(modelsFolder)) {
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
        folder = languagemodel::HubClient(*models).localFolder(LocalLLMProvider::modelConfiguration().id);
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
    setIsDownloading(true);
    if (worker_.joinable()) worker_.join();  // an earlier download that has ended
    worker_ = std::thread([this] {
        bool succeeded = false;
        try {
            loader_(LocalLLMProvider::modelConfiguration()).reset();
            succeeded = true;
        } catch (...) {
            // Dropped on purpose: the views show the model as absent, and choosing it again retries.
        }
        QMetaObject::invokeMethod(this, [this, succeeded] {
            setIsDownloading(false);
            if (succeeded) setIsDownloaded(true);
        }, Qt::QueuedConnection);
    });
}

}  // namespace murmly
