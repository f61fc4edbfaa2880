#pragma once

#include "Murmly/Engines/STTModel.hpp"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace murmly {

// Owns the model files of the two speech engines and the download state that the interface
// shows: the catalogue with a per-model "downloaded" flag, the install of the Parakeet model that
// ships with the application into the toolkit's model folder, the Whisper download with progress,
// and deletion. The observed state lives on the GUI thread and changes only there.
class ModelManager : public QObject {
    Q_OBJECT

public:
    static constexpr const char* parakeetFolderName = "parakeet-tdt-0.6b-v3-coreml";
    static constexpr const char* whisperRepository = "ggerganov/whisper.cpp";

    struct Locations {
        // Application Support: "Murmly/Models" and "Sonaric/Models" lie below it.
        std::filesystem::path applicationSupport;
        // The Parakeet model folder that ships with the application, when there is one.
        std::optional<std::filesystem::path> bundledParakeetModel;
    };
    // $XDG_DATA_HOME, and the shipped model of this build or installation.
    static Locations defaultLocations();

    // Creates "Murmly/Models", then installs the shipped Parakeet model on a worker thread (see
    // waitForBundledInstall) and reads which models are present.
    explicit ModelManager(Locations locations, QObject* parent = nullptr);
    ~ModelManager() override;

    const std::vector<STTModel>& availableModels() const { return availableModels_; }
    const std::set<std::string>& activeDownloads() const { return activeDownloads_; }
    const std::map<std::string, double>& downloadProgress() const { return downloadProgress_; }
    const std::map<std::string, std::string>& downloadError() const { return downloadError_; }
    const std::filesystem::path& modelsDirectory() const { return modelsDirectory_; }
    const std::filesystem::path& sonaricModelsDirectory() const { return sonaricModelsDirectory_; }

    // Copies the shipped model into the toolkit's folder unless "Encoder.mlmodelc" is already
    // there. The copy is made beside the destination and renamed into place, so an interrupted
    // copy never looks installed. A failure prints one line and is not thrown. Safe from any
    // thread; concurrent calls run one after another.
    void installBundledParakeetModel();
    // Blocks until the install started at creation has finished. The Parakeet engine calls it
    // before it looks for its model, so that its first load never races the copy.
    void waitForBundledInstall() const;

    // Sets each entry downloaded when its model is complete on disk or it ships with the application.
    void refreshDownloadState();
    // Whether the shipped Parakeet model exists, i.e. the Parakeet entry is built in.
    bool shipsParakeetModel() const;
    // Whether the Parakeet models are complete in the toolkit's folder. Safe from any thread.
    bool parakeetModelPresent() const;
    std::filesystem::path modelPath(const STTModel& model) const;
    // "Murmly/Models/<id>.bin" when that file exists. Safe from any thread.
    std::optional<std::filesystem::path> whisperModelPath(const std::string& modelId) const;

    // Where the file of a model is fetched from; throws MurmlyError modelDownloadFailed for a model
    // without one, and for an address that is neither HTTPS nor on this machine.
    std::string downloadURL(const STTModel& model) const;

    using Completion = std::function<void(std::exception_ptr error)>;
    // Starts a download on a worker and returns at once (call on the GUI thread). The state
    // follows it on the GUI thread: the id in activeDownloads, progress from 0 in whole percents,
    // then on success the entry downloaded, on failure the error's text in downloadError. The
    // file is written beside its destination and renamed into place only after the server's
    // status and length were checked, so a failed or cut-off download never becomes the model.
    // `completion` runs on the GUI thread with the error, or null on success. A download of a
    // model that is already downloading is not started twice; its completion gets null at once.
    void download(const STTModel& model, Completion completion = {});
    void clearDownloadError(const std::string& modelId);
    // How long a Whisper download may go without receiving a byte before it fails (60 s unless
    // set); Retry then continues it. Set before download().
    void setStallTimeout(std::chrono::milliseconds limit) { stallTimeout_ = limit; }
    // The shipped model is installed again instead of deleted. Otherwise removes the model's file
    // (a missing file is fine; another failure is thrown and nothing changes).
    void deleteModel(const STTModel& model);

signals:
    void availableModelsChanged();
    void activeDownloadsChanged();
    void downloadProgressChanged();
    void downloadErrorChanged();

private:
    void downloadFile(const STTModel& model, std::stop_token stop);
    void setDownloaded(const std::string& modelId, bool downloaded);
    void finishDownload(const std::string& modelId, std::exception_ptr error, const Completion& completion);
    // The toolkit fetches the Parakeet files without telling how far it got: the bytes that have
    // reached its folder, against the catalogue's size, stand in.
    void pollParakeetProgress();

    Locations locations_;
    std::filesystem::path modelsDirectory_;
    std::filesystem::path sonaricModelsDirectory_;
    std::vector<STTModel> availableModels_;
    std::set<std::string> activeDownloads_;
    std::map<std::string, double> downloadProgress_;
    std::map<std::string, std::string> downloadError_;
    QTimer* parakeetProgress_ = nullptr;
    std::chrono::milliseconds stallTimeout_ = std::chrono::seconds(60);

    std::mutex installMutex_;
    std::shared_future<void> bundledInstall_;
    // A download's thread, with whether its job has returned (it is then joined and dropped when
    // the next download starts, so that finished threads do not pile up).
    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex workersMutex_;
    std::vector<Worker> workers_;
};

}  // namespace murmly
