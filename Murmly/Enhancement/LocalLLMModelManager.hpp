#pragma once

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Murmly/Enhancement/LocalLLMProvider.hpp"

namespace foundation {
class UserDefaults;
}

namespace murmly {

/// Whether the on-device enhancement model is on disk, and its download on request. The model
/// lies in the model cache, `<user caches>/models/<owner>/<name>`, where the on-device provider's
/// first load finds it; "localLLMModel" in the settings it is handed names the model (the settings
/// must outlive the manager). Lives on the GUI thread: its flags change and notify there only.
class LocalLLMModelManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY isDownloadingChanged)
    Q_PROPERTY(bool isDownloaded READ isDownloaded NOTIFY isDownloadedChanged)

public:
    using Loader = LocalLLMProvider::Loader;
    /// A loader that reports how far its fetch has come, as a fraction from 0 to 1.
    using ProgressLoader = std::function<std::shared_ptr<languagemodel::ModelContainer>(
        const languagemodel::ModelConfiguration&, const std::function<void(double)>& progress)>;
    /// The folder that holds one sub-folder per repository, or nothing when the system has no
    /// caches folder.
    using ModelsFolder = std::function<std::optional<std::filesystem::path>()>;

    /// The application's manager: the runtime's loader, models in the user's caches folder.
    /// Checks the disk once, when made (on the GUI thread).
    static std::unique_ptr<LocalLLMModelManager> standard(const foundation::UserDefaults& settings,
                                                          QObject* parent = nullptr);

    LocalLLMModelManager(const foundation::UserDefaults& settings, Loader loader, ModelsFolder modelsFolder,
                         QObject* parent = nullptr);
    LocalLLMModelManager(const foundation::UserDefaults& settings, ProgressLoader loader, ModelsFolder modelsFolder,
                         QObject* parent = nullptr);
    ~LocalLLMModelManager() override;

    bool isDownloading() const { return isDownloading_; }
    bool isDownloaded() const { return isDownloaded_; }
    /// How far the running download has come (0 to 1, in whole percents); 0 when none runs.
    double downloadProgress() const { return downloadProgress_; }
    /// Why the last download failed; empty after a success and while a new download runs.
    const std::string& downloadError() const { return downloadError_; }

    /// Sets isDownloaded from the repository folder of "localLLMModel": true when it holds at
    /// least one file whose name ends in ".safetensors".
    void checkDownloaded();

    /// Fetches and loads the model off the GUI thread, then drops it; does nothing when the model
    /// is on disk or a download runs. A failure clears isDownloading and keeps its text in
    /// downloadError, so that the views can say why; asking again retries.
    void downloadModel();

signals:
    void isDownloadingChanged(bool isDownloading);
    void isDownloadedChanged(bool isDownloaded);
    void downloadProgressChanged();
    void downloadErrorChanged();

private:
    void setIsDownloading(bool value);
    void setIsDownloaded(bool value);

    const foundation::UserDefaults& settings_;
    ProgressLoader loader_;
    ModelsFolder modelsFolder_;
    bool isDownloading_ = false;
    bool isDownloaded_ = false;
    double downloadProgress_ = 0;
    std::string downloadError_;
    std::thread worker_;
};

}  // namespace murmly
